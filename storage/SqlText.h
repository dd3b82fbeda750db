#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Helpers for SQL text that holds the station's values. Values are always bound as
// parameters; these only shape what the debug log shows and the keys of range lookups.

// 'value' with every quote doubled: how a bound value reads inside a logged statement.
std::string QuoteSqlText(std::string_view value);

// The statement as the log shows it: each "?" replaced by the quoted value in turn.
std::string ExpandSqlForLog(std::string_view sql, const std::vector<std::string>& values);

// Case-insensitive prefix test as an index range: a text t starts with `prefix` (ASCII
// letters folded, other bytes exact) exactly when t >= prefix and t < the returned bound,
// both compared with COLLATE NOCASE. No bound when every text at or above the prefix matches.
std::optional<std::string> NoCasePrefixUpperBound(std::string_view prefix);

// Byte substring test with ASCII letters folded, as NOCASE compares them.
bool ContainsNoCase(std::string_view haystack, std::string_view needle);

// The address of a stored MAC entry "...MAC=<address>,...", as an SQL expression over P2PID:
// the bytes between the first "MAC=" and the first "," after it, NULL for other entries.
// Built-in functions only, so every SQLite since 3.9 reads a file with an index on it.
extern const char* const kMacAddressOfP2pid;
// The duplicate check's look-up of an address (?1) among the entries of `table`, ASCII case
// ignored; a seek on an index over kMacAddressOfP2pid COLLATE NOCASE.
std::string MacAddressLookupSql(const std::string& table);

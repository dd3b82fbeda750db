/*
 * Answers questions about a type code from kIdTypes. The texts are found with FindIdType and
 * converted from UTF-8 to GBK, an unknown code gives "" or ImportSource::None, and DuplicateKeyOf
 * cuts the duplicate-check key out of an ID by the type's rule.
 */
#include "storage/IdTypes.h"

#include "app/TextCodec.h"

namespace {

std::string Gbk(std::u8string_view text)
{
    return Utf8ToGbk(std::string(reinterpret_cast<const char*>(text.data()), text.size()));
}

} // namespace

std::string IdTypeLabel(int code)
{
    const IdTypeInfo* type = FindIdType(code);
    return type != nullptr ? Gbk(type->label) : std::string();
}

std::string IdTypeWindowRow(int code)
{
    const IdTypeInfo* type = FindIdType(code);
    return type != nullptr ? Gbk(type->windowRow) : std::string();
}

std::string IdTypeQueryName(int code)
{
    const IdTypeInfo* type = FindIdType(code);
    return type != nullptr ? Gbk(type->queryName) : std::string();
}

ImportSource ImportSourceOf(int code)
{
    const IdTypeInfo* type = FindIdType(code);
    return type != nullptr ? type->importSource : ImportSource::None;
}

std::string DuplicateKeyOf(int code, const std::string& id)
{
    const IdTypeInfo* type = FindIdType(code);
    // An unknown code is keyed by the whole ID.
    switch (type != nullptr ? type->duplicateKey : DuplicateKeyRule::WholeId) {
    case DuplicateKeyRule::BeforeColon: {
        auto colon = id.find(':');
        // For example, "u1:k:p" keys as "u1", and an ID without a colon keys as itself.
        return colon == std::string::npos ? id : id.substr(0, colon);
    }
    case DuplicateKeyRule::MacAddress: {
        auto mac = id.find("MAC=");
        if (mac != std::string::npos) {
            // The search starts after the four characters of "MAC=".
            auto comma = id.find(',', mac + 4);
            if (comma != std::string::npos) {
                // For example, in "MAC=AB,x" mac is 0 and comma is 6, so substr(4, 2) gives "AB".
                return id.substr(mac + 4, comma - mac - 4);
            }
        }
        // An ID without "MAC=", or without a comma after it, is keyed whole.
        return id;
    }
    case DuplicateKeyRule::WholeId:
        break;
    }
    return id;
}

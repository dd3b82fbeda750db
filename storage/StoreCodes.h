#pragma once

// The result codes of the storage operations, as the station has always given them: callers
// compare them, the services decide on them and benchmate-pool reports them, so the values
// never change.
namespace StoreCode {
inline constexpr int kDone = 1;         // done, found, handed out
inline constexpr int kNone = 0;         // not found, an empty pool; a failure where the operation says so
inline constexpr int kFailed = -1;      // not looked up, not handed out, not imported: nothing changed
inline constexpr int kNoSuchType = -99; // a type code without a pool and a history
} // namespace StoreCode

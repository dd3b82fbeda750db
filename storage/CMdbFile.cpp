/*
 * Reads a legacy Access file in this process through libmdb and turns its catalog, table
 * definitions and rows into the station's descriptions and DaoValue rows, with names and texts
 * converted to GBK. Open must succeed first: it keeps the libmdb handle in Impl, and every later
 * call finds its table through that handle's catalog. ReadRows fetches each row with libmdb,
 * cracks the row's bytes a second time to see the null flags, and hands every field to
 * Impl::Value, which checks the field's bounds against the page before decoding it. Every failure
 * is recorded through Fail for LastError.
 */
#include "storage/CMdbFile.h"

#include "app/TextCodec.h"

#include <mdbtools.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace {

// These deleters let unique_ptr release libmdb's handle, its table definitions and its g_malloc'd
// strings on every return path, early failures included.
struct MdbHandleClose {
    void operator()(MdbHandle* mdb) const { mdb_close(mdb); }
};
struct TableDefFree {
    void operator()(MdbTableDef* table) const { mdb_free_tabledef(table); }
};
struct GFree {
    void operator()(char* p) const { g_free(p); }
};
using TablePtr = std::unique_ptr<MdbTableDef, TableDefFree>;
using GString = std::unique_ptr<char, GFree>;

// ReadRows masks the start that mdb_find_row reports with this before handing it to mdb_crack_row
// as the row offset.
constexpr int kRowOffsetMask = 0x1fff;
// Memo texts are read whole; a longer length field can only come from a damaged file.
constexpr size_t kMaxMemoBytes = 16u << 20;

// Maps a libmdb column type to the DAO type code the station stores. Numeric becomes Decimal and
// Complex becomes the complex long type; every other libmdb code is returned unchanged as the DAO
// code.
int DaoTypeOf(const MdbColumn* col)
{
    switch (col->col_type) {
    case MDB_NUMERIC:
        return kDaoDecimal;
    case MDB_COMPLEX:
        return kDaoComplexLong;
    default:
        return col->col_type;
    }
}

// Takes ownership of a string libmdb allocated and frees it once it has been copied. A null
// pointer gives an empty string, so the decoders need no null checks.
std::string Owned(char* text)
{
    GString holder(text);
    return text == nullptr ? std::string() : std::string(text);
}

// Money comes with four decimals; the variant string form has no trailing zeros.
std::string TrimDecimals(std::string s)
{
    // Without a decimal point there are no fractional zeros to strip, and stripping would eat a
    // whole number's own zeros: "100" stays "100".
    if (s.find('.') == std::string::npos) {
        return s;
    }
    // Example: "12.3400" becomes "12.34", and "5.0000" becomes "5." and then "5" once the bare
    // point is dropped below.
    while (!s.empty() && s.back() == '0') {
        s.pop_back();
    }
    if (!s.empty() && s.back() == '.') {
        s.pop_back();
    }
    // A value with nothing left before the point, such as ".0000", ends as "0" rather than as an
    // empty string or a bare sign.
    return s.empty() || s == "-" ? "0" : s;
}

// Wraps a value's variant string form as an Other value. Booleans, bytes, money, decimals, GUIDs
// and byte arrays all take this route.
DaoValue Other(std::string text)
{
    DaoValue v;
    v.kind = DaoValue::Kind::Other;
    v.text = std::move(text);
    return v;
}

} // namespace

// Holds the open libmdb handle. It is reset to empty whenever Open fails, and that is how the
// other methods tell that no file is open.
struct CMdbFile::Impl {
    std::unique_ptr<MdbHandle, MdbHandleClose> mdb;

    // Catalog names come from libmdb in UTF-8, so each user table's name is converted to GBK and
    // compared byte for byte with the caller's GBK name. The first match wins, and system objects
    // are never returned.
    MdbCatalogEntry* FindTable(const std::string& gbkName) const
    {
        GPtrArray* catalog = mdb->catalog;
        for (guint i = 0; catalog != nullptr && i < catalog->len; ++i) {
            auto* entry = static_cast<MdbCatalogEntry*>(g_ptr_array_index(catalog, i));
            if (mdb_is_user_table(entry) && Utf8ToGbk(entry->object_name) == gbkName) {
                return entry;
            }
        }
        return nullptr;
    }

    // libmdb reads the system catalog as far as it can and stops quietly at a missing page,
    // which would make a cut file look like one with fewer tables.
    bool CatalogIsWhole() const
    {
        // The catalog entry is made by hand, because the catalog under test cannot be trusted to
        // list MSysObjects itself.
        MdbCatalogEntry msys{};
        msys.mdb = mdb.get();
        msys.object_type = MDB_TABLE;
        msys.table_pg = 2; // MSysObjects has its definition on page 2 in every Jet version
        std::snprintf(msys.object_name, sizeof msys.object_name, "MSysObjects");
        TablePtr table(mdb_read_table(&msys));
        if (!table || mdb_read_columns(table.get()) == nullptr) {
            return false;
        }
        // Every row libmdb can fetch is counted. A cut file reads fewer rows than its table
        // definition's count, and Open then rejects the file.
        unsigned read = 0;
        mdb_rewind_table(table.get());
        while (mdb_fetch_row(table.get())) {
            ++read;
        }
        return read == table->num_rows;
    }

    // Returns false when the row's bytes do not hold the column's value.
    bool Value(const MdbColumn* col, const MdbField& f, DaoValue& v) const
    {
        MdbHandle* h = mdb.get();
        const unsigned char* p = h->pg_buf + f.start;
        // Bounds check for an n-byte value: the field must be at least n bytes long and lie wholly
        // inside the loaded page, so a damaged offset cannot read past pg_buf. Example: on a
        // 4096-byte page, a double at start 4090 fails need(8).
        auto need = [&](int n) { return f.siz >= n && f.start >= 0 && f.start + n <= h->fmt->pg_size; };
        // Each call starts from a default value, so a null field leaves the default in its slot
        // rather than the previous row's value.
        v = DaoValue();
        if (col->col_type == MDB_BOOL) {
            // A Yes/No field keeps its value in the null mask; the variant string of true is -1.
            v = Other(f.is_null ? "0" : "-1");
            return true;
        }
        // A null of any other type returns the default value without reading any bytes.
        if (f.is_null) {
            return true;
        }
        switch (col->col_type) {
        case MDB_BYTE:
            if (!need(1))
                return false;
            v = Other(std::to_string(p[0]));
            return true;
        case MDB_INT:
            if (!need(2))
                return false;
            v.kind = DaoValue::Kind::Integer;
            // Casting through int16_t sign-extends, so the bytes 0xFFFF come back as -1, not
            // 65535.
            v.integer = static_cast<int16_t>(mdb_get_int16(h->pg_buf, f.start));
            return true;
        case MDB_LONGINT:
        // Complex columns are read the same way as long integers, as four signed bytes.
        case MDB_COMPLEX:
            if (!need(4))
                return false;
            v.kind = DaoValue::Kind::Integer;
            v.integer = static_cast<int32_t>(mdb_get_int32(h->pg_buf, f.start));
            return true;
        case MDB_FLOAT:
            if (!need(4))
                return false;
            v.kind = DaoValue::Kind::Real;
            v.real = mdb_get_single(h->pg_buf, f.start);
            return true;
        case MDB_DOUBLE:
            if (!need(8))
                return false;
            v.kind = DaoValue::Kind::Real;
            v.real = mdb_get_double(h->pg_buf, f.start);
            return true;
        case MDB_DATETIME: {
            if (!need(8))
                return false;
            // DateText returns empty for a date outside the engine's range. That case becomes an
            // empty Other value rather than a Date with no text.
            std::string text = DateText(mdb_get_double(h->pg_buf, f.start));
            if (text.empty()) {
                v = Other("");
            } else {
                v.kind = DaoValue::Kind::Date;
                v.text = std::move(text);
            }
            return true;
        }
        case MDB_MONEY:
            if (!need(8))
                return false;
            // Money goes through libmdb's four-decimal string and is then trimmed to the variant
            // form.
            v = Other(TrimDecimals(Owned(mdb_money_to_string(h, f.start))));
            return true;
        case MDB_NUMERIC:
            if (!need(17))
                return false;
            v = Other(Owned(mdb_numeric_to_string(h, f.start, col->col_scale, col->col_prec)));
            return true;
        case MDB_REPID:
            if (!need(16))
                return false;
            v = Other(Owned(mdb_uuid_to_string_fmt(h->pg_buf, f.start, MDB_NOBRACES_4_2_2_2_6)));
            return true;
        case MDB_TEXT:
            // A negative size cannot be checked by need as a length, so it is rejected first. The
            // text then goes from libmdb's UTF-8 to GBK.
            if (f.siz < 0 || !need(f.siz))
                return false;
            v.kind = DaoValue::Kind::String;
            v.text = Utf8ToGbk(Owned(mdb_col_to_string(h, h->pg_buf, f.start, MDB_TEXT, f.siz)));
            return true;
        case MDB_MEMO: {
            if (!need(MDB_MEMO_OVERHEAD))
                return false;
            // libmdb converts into a buffer of the bind size: make it hold the whole text.
            size_t stored = static_cast<uint32_t>(mdb_get_int32(h->pg_buf, f.start)) & 0x3fffffffu;
            // Each stored byte gets three bytes of UTF-8 room, plus 64 spare, with the stored
            // length capped at kMaxMemoBytes. Example: a 1000-byte memo binds 3064 bytes, and the
            // bind never drops below libmdb's default size.
            size_t size = std::min(stored, kMaxMemoBytes) * 3 + 64;
            mdb_set_bind_size(h, std::max<size_t>(size, MDB_BIND_SIZE));
            std::string utf8 = Owned(mdb_col_to_string(h, h->pg_buf, f.start, MDB_MEMO, f.siz));
            // The bind size is put back at once, so later text fields convert with libmdb's
            // default buffer.
            mdb_set_bind_size(h, MDB_BIND_SIZE);
            v.kind = DaoValue::Kind::String;
            v.text = Utf8ToGbk(utf8);
            return true;
        }
        default:
            // Byte arrays (Binary, OLE object) have no string form.
            v = Other("");
            return true;
        }
    }
};

CMdbFile::CMdbFile() : impl_(std::make_unique<Impl>()) {}

CMdbFile::~CMdbFile() = default;

// Records the error for LastError and returns false, so callers can fail with a single return
// statement.
bool CMdbFile::Fail(int code, const std::string& description)
{
    error_.code = code;
    error_.description = description;
    return false;
}

bool CMdbFile::Open(const std::string& path)
{
    // Any earlier file is closed first, so a failed Open leaves nothing open, and later reads
    // report a missing table or an unopened database.
    impl_->mdb.reset();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return Fail(MdbReaderError::kFileNotFound, "Could not find file '" + path + "'.");
    }
    impl_->mdb.reset(mdb_open(path.c_str(), MDB_NOFLAGS));
    MdbHandle* mdb = impl_->mdb.get();
    if (mdb == nullptr) {
        return Fail(MdbReaderError::kUnrecognizedFormat, "Unrecognized database format '" + path + "'.");
    }
    // The converters are swapped before the catalog is read, so table and column names also decode
    // through CP936.
    if (mdb->f->jet_version == MDB_VER_JET3) {
        // Jet 3 files keep 8-bit text in the writer's code page; the station's is GBK.
        mdb_iconv_close(mdb);
        mdb->iconv_in = iconv_open("UTF-8", "CP936");
        mdb->iconv_out = iconv_open("CP936", "UTF-8");
    }
    // A catalog that libmdb read only in part still passes mdb_read_catalog, hence the second
    // check. Either failure closes the handle again.
    if (mdb_read_catalog(mdb, MDB_ANY) == nullptr || !impl_->CatalogIsWhole()) {
        impl_->mdb.reset();
        return Fail(MdbReaderError::kUnrecognizedFormat, "Unrecognized database format '" + path + "'.");
    }
    return true;
}

bool CMdbFile::ReadTables(std::vector<MdbTableDesc>& tables)
{
    // The list is cleared first. On a failure, the tables read before the bad one stay in the
    // list.
    tables.clear();
    MdbHandle* mdb = impl_->mdb.get();
    if (mdb == nullptr) {
        return Fail(MdbReaderError::kCorrupt, "The database is not open.");
    }
    GPtrArray* catalog = mdb->catalog;
    for (guint i = 0; catalog != nullptr && i < catalog->len; ++i) {
        auto* entry = static_cast<MdbCatalogEntry*>(g_ptr_array_index(catalog, i));
        if (!mdb_is_user_table(entry)) {
            continue;
        }
        TablePtr table(mdb_read_table(entry));
        if (!table || mdb_read_columns(table.get()) == nullptr) {
            return Fail(MdbReaderError::kCorrupt,
                        std::string("Cannot read the definition of table '") + Utf8ToGbk(entry->object_name) + "'.");
        }
        MdbTableDesc desc;
        desc.name = Utf8ToGbk(entry->object_name);
        // Columns keep the definition's order, which is also the index order ReadRows fills values
        // by.
        for (guint c = 0; c < table->num_cols; ++c) {
            auto* col = static_cast<MdbColumn*>(g_ptr_array_index(table->columns, c));
            desc.columns.push_back({Utf8ToGbk(col->name), DaoTypeOf(col)});
        }
        tables.push_back(std::move(desc));
    }
    return true;
}

int CMdbFile::ReadRows(const std::string& name, const std::function<bool(const std::vector<DaoValue>&)>& onRow)
{
    MdbHandle* mdb = impl_->mdb.get();
    // Without an open file the lookup is skipped, so a closed file also reports the table as
    // missing.
    MdbCatalogEntry* entry = mdb == nullptr ? nullptr : impl_->FindTable(name);
    if (entry == nullptr) {
        Fail(MdbReaderError::kTableNotFound, "Cannot find the input table or query '" + name + "'.");
        return -1;
    }
    TablePtr table(mdb_read_table(entry));
    if (!table || mdb_read_columns(table.get()) == nullptr) {
        Fail(MdbReaderError::kCorrupt, "Cannot read the definition of table '" + name + "'.");
        return -1;
    }
    const unsigned cols = table->num_cols;
    std::vector<MdbField> fields(cols + 1);
    // values is reused for every row. Each field of the next row overwrites its slot, so onRow
    // must copy anything it keeps.
    std::vector<DaoValue> values(cols);
    unsigned read = 0;
    mdb_rewind_table(table.get());
    while (mdb_fetch_row(table.get())) {
        // A damaged page chain can lead a scan round in circles.
        if (++read > table->num_rows) {
            // Example: with num_rows 3, a fourth fetch makes read 4 and breaks out of the loop;
            // the count check below then fails the table.
            break;
        }
        // The fetch leaves the row's page loaded; crack it again for the null flags, which the
        // fetch does not hand out (an empty text and a null look alike there).
        int start = 0;
        size_t size = 0;
        // cur_row has already moved past the fetched row, hence the minus one.
        if (mdb_find_row(mdb, static_cast<int>(table->cur_row) - 1, &start, &size) != 0 ||
            mdb_crack_row(table.get(), start & kRowOffsetMask, size, fields.data()) < 0) {
            Fail(MdbReaderError::kCorrupt, "Cannot read a record of table '" + name + "'.");
            return -1;
        }
        // Fields are placed by their colnum, not by crack order, and a colnum outside the
        // definition is taken as damage.
        for (unsigned i = 0; i < cols; ++i) {
            const MdbField& f = fields[i];
            if (f.colnum < 0 || static_cast<unsigned>(f.colnum) >= cols) {
                Fail(MdbReaderError::kCorrupt, "Cannot read a record of table '" + name + "'.");
                return -1;
            }
            auto* col = static_cast<MdbColumn*>(g_ptr_array_index(table->columns, f.colnum));
            if (!impl_->Value(col, f, values[f.colnum])) {
                Fail(MdbReaderError::kCorrupt,
                     "Cannot read field '" + Utf8ToGbk(col->name) + "' of table '" + name + "'.");
                return -1;
            }
        }
        // When onRow returns false, the scan ends with 0 before the count check, so a stopped scan
        // is never reported as short.
        if (!onRow(values)) {
            return 0;
        }
    }
    // libmdb ends a scan quietly at a page it cannot read; the table's own count tells.
    if (read != table->num_rows) {
        Fail(MdbReaderError::kCorrupt, "Table '" + name + "' holds " + std::to_string(table->num_rows) + " records, " +
                                           std::to_string(read) + " could be read.");
        return -1;
    }
    return 1;
}

bool CMdbFile::CountRows(const std::string& name, int64_t& count)
{
    count = 0;
    MdbHandle* mdb = impl_->mdb.get();
    MdbCatalogEntry* entry = mdb == nullptr ? nullptr : impl_->FindTable(name);
    if (entry == nullptr) {
        return Fail(MdbReaderError::kTableNotFound, "Cannot find the input table or query '" + name + "'.");
    }
    TablePtr table(mdb_read_table(entry));
    if (!table || mdb_read_columns(table.get()) == nullptr) {
        return Fail(MdbReaderError::kCorrupt, "Cannot read the definition of table '" + name + "'.");
    }
    // The engine counts a whole table from the count its definition keeps.
    count = table->num_rows;
    return true;
}

// Turns an engine date into "YYYY-MM-DD hh:mm:ss", rounded to the nearest second. The result is
// empty when the value is not finite or lies outside the engine's range.
std::string CMdbFile::DateText(double oleDate)
{
    // The engine's own range is the years 100 to 9999.
    if (!std::isfinite(oleDate) || oleDate < -657435.0 || oleDate > 2958466.0) {
        return {};
    }
    double whole = std::trunc(oleDate);
    long long days = static_cast<long long>(whole);
    // Before 1899-12-30 the whole part counts back, the fraction is still the time of day.
    long long secs = std::llround(std::fabs(oleDate - whole) * 86400.0);
    // A fraction that rounds up to a full day rolls into the next day at 00:00:00, so the time
    // never reads 24:00:00.
    if (secs >= 86400) {
        secs -= 86400;
        days += 1;
    }
    // Civil date from days since 1970-01-01 (1899-12-30 is day -25569).
    long long z = days - 25569 + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    // Months are counted from March so that the leap day falls last. January and February
    // therefore belong to the next year, hence the increment below.
    long long m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) {
        ++y;
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", y, m, d, secs / 3600, secs / 60 % 60,
                  secs % 60);
    return buf;
}

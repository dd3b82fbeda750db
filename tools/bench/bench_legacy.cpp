// Rows per second converting a legacy history table of 20,000 rows to SQLite, through the
// reader program, as the migration does it.
//
// No Debian package writes Access files (libmdb cannot allocate pages), so the legacy file is
// made here from tests/legacy/fixtures/danale_history.mdb: its "history" table gets freshly
// written Jet 4 data pages, a usage map that points at them and the new record count. The
// result reads back with libmdb, mdb-export included.
//
//   bench_legacy [--rows=N] [google benchmark flags]
//   bench_legacy [--rows=N] --write=PATH     only writes the legacy file

#include "storage/CMdbReader.h"
#include "storage/CMdbToSqliteConverter.h"

#include <benchmark/benchmark.h>
#include <mdbtools.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Set by --rows=N; the benchmark fails unless the conversion reports exactly this many records.
int g_rows = 20000;
// Scratch folder under the system temp directory holding the generated file, the converted
// database and the reader link; removed after the run.
std::string g_folder;
std::string g_mdb;

// Writes v little-endian into the two bytes at `at`; the string must already be long enough, and
// every caller sizes it first.
void Put16(std::string& b, size_t at, unsigned v)
{
    b[at] = static_cast<char>(v & 0xff);
    b[at + 1] = static_cast<char>((v >> 8) & 0xff);
}

// Four-byte little-endian counterpart of Put16.
void Put32(std::string& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    }
}

// Jet 4 text, "Unicode compressed" as the desktop application writes ASCII.
std::string Compressed(const std::string& ascii)
{
    // The two marker bytes are followed by the ASCII bytes unchanged, one byte per character.
    return std::string("\xff\xfe", 2) + ascii;
}

// What the generated pages must agree with, all read from the template: the table definition's
// page, each column's place in a row, and the format's offsets for a page's row count, the table's
// record count and its usage map pointer.
struct Layout {
    uint32_t tdefPage = 0;
    unsigned numCols = 0;
    struct Col {
        std::string name;
        int type;
        bool fixed;
        int fixedOffset;
        int varNum;
        int colNum;
    };
    std::vector<Col> cols;
    int rowCountOffset = 0;
    int numRowsOffset = 0;
    int usageMapOffset = 0;
    // Page number in the bits above the low 8 and row index in the low 8, split apart in
    // MakeHistoryMdb.
    uint32_t usageMapPgRow = 0;
};

// Opens the template with libmdb, takes the history table's columns and the format's offsets, then
// reads the table definition page itself for the usage map pointer; throws if the file or the
// table can't be read.
Layout ReadLayout(const std::string& path)
{
    MdbHandle* mdb = mdb_open(path.c_str(), MDB_NOFLAGS);
    if (mdb == nullptr || mdb_read_catalog(mdb, MDB_TABLE) == nullptr) {
        throw std::runtime_error("cannot open the template");
    }
    MdbCatalogEntry* entry = mdb_get_catalogentry_by_name(mdb, "history");
    MdbTableDef* table = entry != nullptr ? mdb_read_table(entry) : nullptr;
    if (table == nullptr || mdb_read_columns(table) == nullptr) {
        throw std::runtime_error("no history table in the template");
    }
    Layout l;
    l.tdefPage = static_cast<uint32_t>(entry->table_pg);
    l.numCols = table->num_cols;
    for (unsigned i = 0; i < table->num_cols; ++i) {
        auto* c = static_cast<MdbColumn*>(g_ptr_array_index(table->columns, i));
        l.cols.push_back(
            {c->name, c->col_type, c->is_fixed != 0, c->fixed_offset, static_cast<int>(c->var_col_num), c->col_num});
    }
    l.rowCountOffset = mdb->fmt->row_count_offset;
    l.numRowsOffset = mdb->fmt->tab_num_rows_offset;
    l.usageMapOffset = mdb->fmt->tab_usage_map_offset;
    // Loads the table definition page into mdb->pg_buf so the pointer can be read at its offset.
    mdb_read_pg(mdb, entry->table_pg);
    l.usageMapPgRow = static_cast<uint32_t>(mdb_get_int32(mdb->pg_buf, l.usageMapOffset));
    mdb_free_tabledef(table);
    mdb_close(mdb);
    return l;
}

// One Jet 4 row: column count, fixed columns, variable columns, end offset, the variable
// columns' offsets last first, their count, the not-null mask.
std::string PackRow(const Layout& l, int n)
{
    // Row n's ID: n = 7 gives DNL-000007, whose hex spelling below becomes the memo column's data.
    char id[32];
    std::snprintf(id, sizeof id, "DNL-%06d", n);
    std::string hex;
    // Two lowercase hex digits per byte, so the 10-byte DNL-000007 becomes 20 characters.
    for (const char* p = id; *p != '\0'; ++p) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", static_cast<unsigned char>(*p));
        hex += h;
    }
    char serial[32];
    std::snprintf(serial, sizeof serial, "SN%08d", n);
    double importTime = 43528.212581018519; // 2019-03-04 05:06:07
    // Allocation times spread over one day by n: n = 43200 gives 43529.5, half a day past the
    // whole-day base.
    double allocTime = 43529.0 + (n % 86400) / 86400.0;

    // The fixed area ends where the furthest fixed column ends, each taken as 8 bytes wide; the
    // variable slot count is the highest variable number plus one.
    int fixedSize = 0;
    int varCount = 0;
    for (const auto& c : l.cols) {
        if (c.fixed) {
            fixedSize = std::max(fixedSize, c.fixedOffset + 8);
        } else {
            varCount = std::max(varCount, c.varNum + 1);
        }
    }
    // Two bytes for the column count, then the fixed area.
    std::string row(2 + fixedSize, '\0');
    Put16(row, 0, l.numCols);
    std::vector<std::string> vars(varCount);
    for (const auto& c : l.cols) {
        if (c.fixed) {
            // Every fixed column is written as a double: ImportTime gets the fixed import time,
            // any other fixed column the allocation time.
            double v = c.name == "ImportTime" ? importTime : allocTime;
            std::memcpy(&row[2 + c.fixedOffset], &v, 8);
        } else if (c.type == MDB_MEMO) {
            std::string data = Compressed(hex);
            // A 12-byte memo header; only its first four bytes, the length with the high bit, are
            // set.
            std::string memo(12, '\0');
            Put32(memo, 0, static_cast<uint32_t>(data.size()) | 0x80000000u); // kept in the row
            vars[c.varNum] = memo + data;
        } else {
            // P2PID and SerialNo get this row's values; any other text column gets the same device
            // type string.
            vars[c.varNum] = Compressed(c.name == "P2PID" ? id : c.name == "SerialNo" ? serial : "NVS-IPCAM-A1_V2");
        }
    }
    // Each variable column's start is recorded as it is appended after the fixed area.
    std::vector<unsigned> offsets;
    for (const std::string& v : vars) {
        offsets.push_back(static_cast<unsigned>(row.size()));
        row += v;
    }
    // Trailer of end offset, the offsets in reverse, then the count: 3 variable columns give 2 + 6
    // + 2 = 10 bytes.
    std::string tail(2 + 2 * varCount + 2, '\0');
    Put16(tail, 0, static_cast<unsigned>(row.size())); // end of data
    for (int i = 0; i < varCount; ++i) {
        Put16(tail, 2 + 2 * i, offsets[varCount - 1 - i]);
    }
    Put16(tail, 2 + 2 * varCount, static_cast<unsigned>(varCount));
    row += tail;
    // One bit per column, all set since every column gets a value; 7 columns need one byte, 9 need
    // two.
    std::string mask((l.numCols + 7) / 8, '\0');
    for (const auto& c : l.cols) {
        mask[c.colNum / 8] = static_cast<char>(mask[c.colNum / 8] | (1 << (c.colNum % 8)));
    }
    return row + mask;
}

// Appends to the template a page reserved for the bitmap, then data pages filled from their end
// downward, each marked in the bitmap; finally points the table's usage map at the bitmap page and
// sets the record count.
void MakeHistoryMdb(const std::string& templ, const std::string& out, int rows)
{
    Layout l = ReadLayout(templ);
    std::ifstream in(templ, std::ios::binary);
    std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const size_t pg = 4096;
    // The first appended page is the bitmap's; its number is the template's page count.
    const uint32_t mapPage = static_cast<uint32_t>(file.size() / pg);
    file.append(pg, '\0');
    std::string map(pg, '\0');
    map[0] = 0x05;
    map[1] = 0x01;

    int n = 0;
    while (n < rows) {
        std::string page(pg, '\0');
        page[0] = 0x01;
        page[1] = 0x01;
        Put32(page, 4, l.tdefPage);
        size_t end = pg;
        int count = 0;
        while (n < rows) {
            std::string row = PackRow(l, n + 1);
            // Header space if this row joins: the count field plus one 2-byte offset per row; the
            // page closes when rows growing down would meet it.
            size_t headerEnd = static_cast<size_t>(l.rowCountOffset) + 2 + 2 * (count + 1);
            if (end < row.size() + headerEnd) {
                break;
            }
            end -= row.size();
            std::memcpy(&page[end], row.data(), row.size());
            // Offset entries follow the count field in row order, each pointing at its row's
            // start.
            Put16(page, l.rowCountOffset + 2 + 2 * count, static_cast<unsigned>(end));
            ++count;
            ++n;
        }
        Put16(page, l.rowCountOffset, static_cast<unsigned>(count));
        // Free space: the gap between the end of the offset table and the lowest row.
        Put16(page, 2, static_cast<unsigned>(end - (l.rowCountOffset + 2 + 2 * count)));
        // Taken before the page is appended, so the number matches its position in the file.
        uint32_t number = static_cast<uint32_t>(file.size() / pg);
        // Bitmap bits start at byte 4: page 37 sets bit 5 of byte 4 + 4.
        map[4 + number / 8] = static_cast<char>(map[4 + number / 8] | (1 << (number % 8)));
        file += page;
    }
    // The finished bitmap overwrites the page reserved at mapPage.
    std::memcpy(&file[mapPage * pg], map.data(), pg);

    // The table's usage map becomes a reference map pointing at the new bitmap page.
    size_t mapRowPage = (l.usageMapPgRow >> 8) * pg;
    unsigned mapRow = l.usageMapPgRow & 0xff;
    unsigned rowStart = static_cast<unsigned char>(file[mapRowPage + l.rowCountOffset + 2 + 2 * mapRow]) |
                        (static_cast<unsigned char>(file[mapRowPage + l.rowCountOffset + 3 + 2 * mapRow]) << 8);
    // Keeps the low 13 bits of the offset entry as the row's start.
    rowStart &= 0x1fff;
    file[mapRowPage + rowStart] = 0x01;
    Put32(file, mapRowPage + rowStart + 1, mapPage);
    // Record count in the table definition, so readers expect exactly `rows` records.
    Put32(file, l.tdefPage * pg + l.numRowsOffset, static_cast<uint32_t>(rows));

    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    o << file;
}

// Each round deletes the previous output and converts through the reader linked into the scratch
// folder; a failed or short conversion stops the benchmark with the converter's error.
void BM_ConvertHistory(benchmark::State& state)
{
    int64_t rows = 0;
    for (auto _ : state) {
        std::string db = g_folder + "/danale_history.db";
        fs::remove(db);
        CMdbToSqliteConverter converter(nullptr, g_folder + "/benchmate-mdbread");
        MdbConvertResult result;
        if (!converter.ConvertMdbToSqlite(g_mdb, db, result) || result.records != g_rows) {
            state.SkipWithError(("conversion failed: " + result.error).c_str());
            return;
        }
        rows += result.records;
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConvertHistory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

} // namespace

int main(int argc, char** argv)
{
    // This program's options are taken out before google benchmark sees the rest; argv[0] stays
    // because the loop starts at 0.
    std::vector<char*> rest;
    std::string writeOnly;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rows=", 7) == 0) {
            g_rows = std::atoi(argv[i] + 7);
        } else if (std::strncmp(argv[i], "--write=", 8) == 0) {
            writeOnly = argv[i] + 8;
        } else {
            rest.push_back(argv[i]);
        }
    }
    // --write only produces the legacy file at that path, with no scratch folder and no benchmark.
    if (!writeOnly.empty()) {
        MakeHistoryMdb(BM_LEGACY_FIXTURES "/danale_history.mdb", writeOnly, g_rows);
        return 0;
    }
    int restCount = static_cast<int>(rest.size());
    g_folder = (fs::temp_directory_path() / "bench_legacy").string();
    fs::create_directories(g_folder);
    g_mdb = g_folder + "/danale_history.mdb";
    MakeHistoryMdb(BM_LEGACY_FIXTURES "/danale_history.mdb", g_mdb, g_rows);
    // An earlier link is removed first, as create_symlink fails when the name already exists.
    fs::remove(g_folder + "/benchmate-mdbread");
    fs::create_symlink(BM_MDBREAD, g_folder + "/benchmate-mdbread");
    std::printf("legacy file: %s, %d rows in table history, %ju bytes\n", g_mdb.c_str(), g_rows,
                static_cast<uintmax_t>(fs::file_size(g_mdb)));

    benchmark::Initialize(&restCount, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(g_folder);
    return 0;
}

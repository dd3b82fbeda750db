// benchmate-mdbread: reads one legacy Access file for the station and writes what it finds to
// standard output in the MdbWire format. It runs as a child process because libmdb trusts the
// file it reads: a damaged file may crash it, and then only this program ends.
//
//   benchmate-mdbread tables <file>
//   benchmate-mdbread rows <file> <table>
//   benchmate-mdbread count <file> <table>

#include "storage/CMdbFile.h"
#include "storage/MdbWire.h"

#include <cstdio>
#include <string>
#include <sys/resource.h>

namespace {

class Output {
public:
    ~Output() { Flush(); }
    std::string& Buffer() { return buf_; }
    void FlushIfFull()
    {
        if (buf_.size() >= 64 * 1024) {
            Flush();
        }
    }
    void Flush()
    {
        std::fwrite(buf_.data(), 1, buf_.size(), stdout);
        std::fflush(stdout);
        buf_.clear();
    }

private:
    std::string buf_;
};

int Failed(Output& out, const MdbReaderError& error)
{
    MdbWire::PutError(out.Buffer(), error);
    return 1;
}

// A damaged file can send libmdb into endless work or allocation: bound both, so such a run
// ends here instead of slowing the station's machine. (Sanitizer builds reserve address space
// far beyond any such limit, so they go without.)
void LimitResources()
{
#if !defined(__SANITIZE_ADDRESS__)
    rlimit memory{1ul << 30, 1ul << 30};
    setrlimit(RLIMIT_AS, &memory);
#endif
    rlimit cpu{900, 900};
    setrlimit(RLIMIT_CPU, &cpu);
}

} // namespace

int main(int argc, char* argv[])
{
    LimitResources();
    Output out;
    const std::string command = argc > 1 ? argv[1] : "";
    const bool withTable = command == "rows" || command == "count";
    if ((command != "tables" && !withTable) || argc != (withTable ? 4 : 3)) {
        std::fprintf(stderr, "usage: %s tables <file> | rows <file> <table> | count <file> <table>\n", argv[0]);
        return 2;
    }
    CMdbFile file;
    if (!file.Open(argv[2])) {
        return Failed(out, file.LastError());
    }
    if (command == "tables") {
        std::vector<MdbTableDesc> tables;
        if (!file.ReadTables(tables)) {
            return Failed(out, file.LastError());
        }
        for (const MdbTableDesc& t : tables) {
            MdbWire::PutTable(out.Buffer(), t);
        }
    } else if (command == "rows") {
        int read = file.ReadRows(argv[3], [&out](const std::vector<DaoValue>& row) {
            MdbWire::PutRow(out.Buffer(), row);
            out.FlushIfFull();
            return true;
        });
        if (read < 0) {
            return Failed(out, file.LastError());
        }
    } else {
        int64_t count = 0;
        if (!file.CountRows(argv[3], count)) {
            return Failed(out, file.LastError());
        }
        MdbWire::PutCount(out.Buffer(), count);
    }
    MdbWire::PutEnd(out.Buffer());
    return 0;
}

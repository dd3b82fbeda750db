/*
 * Runs the reader program as a child process for each request (the tables, the rows or the count
 * of one legacy file) and decodes the framed messages it writes on its output. Open only records
 * the path and checks that the file is there. Every read then starts its own child through Run,
 * which passes each decoded message to a per-request callback and stops at the end or error
 * message. Silence, bad framing or an early exit become a reader error.
 */
#include "storage/CMdbReader.h"

#include "app/ChildProcess.h"
#include "app/Folders.h"
#include "app/TextCodec.h"
#include "storage/MdbWire.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <unistd.h>

CMdbReader::CMdbReader(std::string program, int silenceLimitMs)
    : program_(std::move(program)), silenceLimitMs_(silenceLimitMs)
{
}

std::string CMdbReader::DefaultProgram()
{
    return HelperProgramPath(GetProgramFolder(), "benchmate-mdbread");
}

bool CMdbReader::Fail(int code, const std::string& description)
{
    error_.code = code;
    error_.description = description;
    return false;
}

bool CMdbReader::Open(const std::string& path)
{
    // The path is kept even when the check fails, so that later messages can name it.
    path_ = path;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(GbkToUtf8(path), ec)) {
        return Fail(MdbReaderError::kFileNotFound, "Could not find file '" + path + "'.");
    }
    return true;
}

int CMdbReader::Run(const std::vector<std::string>& args, const std::function<bool(MdbWire::Message&)>& onMessage)
{
    std::vector<std::string> argv = {program_};
    argv.insert(argv.end(), args.begin(), args.end());
    CChildProcess child;
    if (!child.Start(argv, {.output = ChildStream::Pipe})) {
        Fail(MdbReaderError::kCorrupt, "The legacy file reader could not be started: " + program_);
        return -1;
    }
    std::string buf;
    size_t used = 0;
    MdbWire::Message message;
    char chunk[65536];
    for (;;) {
        // The bytes of buf from used onward are not yet decoded. Take returns the byte count of
        // one whole message, 0 when it needs more bytes, and a negative value for bytes that form
        // no message.
        long took = MdbWire::Take(buf.data() + used, buf.size() - used, message);
        if (took < 0) {
            Fail(MdbReaderError::kCorrupt, "The legacy file reader wrote something unreadable for '" + path_ + "'.");
            return -1;
        }
        if (took > 0) {
            used += static_cast<size_t>(took);
            if (message.tag == MdbWire::kEnd) {
                return 1;
            }
            if (message.tag == MdbWire::kError) {
                error_ = message.error;
                return -1;
            }
            if (!onMessage(message)) {
                return 0; // the child is killed as it goes
            }
            continue;
        }
        // Consumed bytes are dropped only when more input is needed, not after every message.
        if (used > 0) {
            buf.erase(0, used);
            used = 0;
        }
        pollfd pfd{child.OutputFd(), POLLIN, 0};
        // Waits at most silenceLimitMs for output; a reader that stays silent that long is taken
        // as stuck.
        int ready = ::poll(&pfd, 1, silenceLimitMs_);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            Fail(MdbReaderError::kCorrupt, "The legacy file reader stopped answering while reading '" + path_ + "'.");
            return -1;
        }
        ssize_t n = ready > 0 ? ::read(child.OutputFd(), chunk, sizeof chunk) : -1;
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Reached on end of output or on a read error before the end message arrived.
        if (n <= 0) {
            break; // the reader ended before its last message
        }
        buf.append(chunk, static_cast<size_t>(n));
    }
    // The exit is waited for so that a crash can report its signal number in the error.
    child.Wait();
    if (child.TermSignal() != 0) {
        Fail(MdbReaderError::kCorrupt, "The legacy file reader failed on '" + path_ + "' (" + "signal " +
                                           std::to_string(child.TermSignal()) + ").");
    } else {
        Fail(MdbReaderError::kCorrupt, "The legacy file reader ended early on '" + path_ + "'.");
    }
    return -1;
}

bool CMdbReader::ReadTables(std::vector<MdbTableDesc>& tables)
{
    tables.clear();
    // The path goes to the child in UTF-8, while table names are passed as given.
    return Run({"tables", GbkToUtf8(path_)}, [&tables](MdbWire::Message& m) {
               if (m.tag == MdbWire::kTable) {
                   tables.push_back(std::move(m.table));
               }
               return true;
           }) == 1;
}

int CMdbReader::ReadRows(const std::string& table, const std::function<bool(const std::vector<DaoValue>&)>& onRow)
{
    return Run({"rows", GbkToUtf8(path_), table},
               [&onRow](MdbWire::Message& m) { return m.tag != MdbWire::kRow || onRow(m.row); });
}

bool CMdbReader::CountRows(const std::string& table, int64_t& count)
{
    count = 0;
    // count stays 0 unless a count message arrives before the end.
    return Run({"count", GbkToUtf8(path_), table}, [&count](MdbWire::Message& m) {
               if (m.tag == MdbWire::kCount) {
                   count = m.count;
               }
               return true;
           }) == 1;
}

// The pool imports' readers: vendor .txt and .csv files and folders of per-ID files.
#include "idservice/PoolImport.h"

#include "app/TextCodec.h"
#include "idservice/FolderFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

namespace {

constexpr size_t kMaxIdBytes = 127;     // the P2PID field holds 127 bytes and its zero
constexpr size_t kMaxDataBytes = 2047;  // hex-encoded into the 4096-byte P2PDATA field
constexpr size_t kMaxEntries = 1000000; // one import; more is refused, not run out of memory
constexpr size_t kMaxHeldBytes = size_t{512} << 20;
constexpr size_t kNameShown = 64; // how much of a left-out line the pane shows
constexpr size_t kReadChunk = 64 * 1024;
constexpr uint64_t kProgressBytes = 4u << 20;
constexpr size_t kProgressFiles = 1000;

const char* const kStageRead = "读取文件";

void Pane(IImportFeedback* feedback, const std::string& text)
{
    if (feedback != nullptr) {
        feedback->PaneLine(text);
    }
}

void Progress(IImportFeedback* feedback, uint64_t done, uint64_t total)
{
    if (feedback != nullptr) {
        feedback->Progress(kStageRead, done, total);
    }
}

void AppendHex(std::string& out, std::string_view bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    out.reserve(out.size() + bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0x0F];
    }
}

bool IsPrintableAscii(unsigned char c)
{
    return c >= 0x20 && c < 0x7F;
}

// Owns a descriptor.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    int Release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

ssize_t ReadSome(int fd, char* buf, size_t size)
{
    ssize_t n;
    do {
        n = ::read(fd, buf, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

// What one import may hold; past it the whole import is refused.
class EntryLimit {
public:
    explicit EntryLimit(const ImportList& out)
    {
        for (const ImportEntry& e : out) {
            held_ += e.p2pid.size() + e.data.size();
        }
    }
    // false once the list is over the limit; the pane says why.
    bool Add(const ImportList& out, IImportFeedback* feedback)
    {
        held_ += out.back().p2pid.size() + out.back().data.size();
        if (out.size() <= kMaxEntries && held_ <= kMaxHeldBytes) {
            return true;
        }
        Pane(feedback, "导入的ID超过" + std::to_string(kMaxEntries) + "个或" + std::to_string(kMaxHeldBytes >> 20) +
                           "MB，没有导入任何ID，请分成几批导入");
        return false;
    }

private:
    size_t held_ = 0;
};

// Finds a short pattern anywhere in a line that arrives byte by byte (Knuth-Morris-Pratt).
class LineMatcher {
public:
    explicit LineMatcher(std::string_view pattern) : pattern_(pattern), fail_(pattern.size(), 0)
    {
        for (size_t i = 1, k = 0; i < pattern_.size(); ++i) {
            while (k > 0 && pattern_[i] != pattern_[k]) {
                k = fail_[k - 1];
            }
            if (pattern_[i] == pattern_[k]) {
                ++k;
            }
            fail_[i] = k;
        }
    }
    void Feed(char c)
    {
        if (found_) {
            return;
        }
        while (state_ > 0 && c != pattern_[state_]) {
            state_ = fail_[state_ - 1];
        }
        if (c == pattern_[state_]) {
            ++state_;
        }
        if (state_ == pattern_.size()) {
            found_ = true;
        }
    }
    bool Found() const { return found_; }
    void Reset()
    {
        state_ = 0;
        found_ = false;
    }

private:
    std::string_view pattern_;
    std::vector<size_t> fail_;
    size_t state_ = 0;
    bool found_ = false;
};

// Line by line through a file of any size and any line length, holding at most the part of a
// line that can become an entry. A line ends at LF, CR or CR LF; its entry text is what comes
// before its first byte that is not printable ASCII.
class LineReader {
public:
    // `tuya`: the Tuya export, whose lines become "uuid:key[:pid[:subPid]]".
    LineReader(std::string_view header, bool tuya, std::string pid, std::string subPid, ImportList& out,
               IImportFeedback* feedback)
        : matcher_(header), tuya_(tuya), pid_(std::move(pid)), subPid_(std::move(subPid)), out_(out),
          feedback_(feedback), limit_(out)
    {
    }

    int Read(const std::string& path)
    {
        const size_t before = out_.size();
        const int n = ReadFile(path);
        if (n < 0) {
            out_.resize(before); // nothing of a file that could not be read whole
            out_.shrink_to_fit();
        }
        return n;
    }

private:
    int ReadFile(const std::string& path)
    {
        // Non-blocking so that a FIFO picked by mistake cannot hang the window; only a
        // regular file is read.
        Fd fd(::open(GbkToUtf8(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return -1;
        }
        const uint64_t total = static_cast<uint64_t>(st.st_size);
        Progress(feedback_, 0, total);
        std::unique_ptr<char[]> buf(new char[kReadChunk]);
        uint64_t done = 0;
        uint64_t reported = 0;
        for (;;) {
            const ssize_t got = ReadSome(fd.Get(), buf.get(), kReadChunk);
            if (got < 0) {
                return -1;
            }
            if (got == 0) {
                break;
            }
            for (ssize_t i = 0; i < got; ++i) {
                if (!Feed(buf[i])) {
                    return -1;
                }
            }
            done += static_cast<uint64_t>(got);
            if (done - reported >= kProgressBytes) {
                reported = done;
                Progress(feedback_, done, total);
            }
        }
        if (!EndLine()) {
            return -1;
        }
        Progress(feedback_, done, total);
        return count_;
    }

    bool Feed(char c)
    {
        if (c == '\n' && afterCr_) {
            afterCr_ = false; // the LF of a CR LF
            return true;
        }
        afterCr_ = c == '\r';
        if (c == '\n' || c == '\r') {
            const bool ok = EndLine();
            ++lineNo_;
            return ok;
        }
        matcher_.Feed(c);
        if (!cut_ && IsPrintableAscii(static_cast<unsigned char>(c))) {
            if (text_.size() <= kMaxIdBytes) {
                text_ += c;
            }
            ++length_;
        } else {
            cut_ = true;
        }
        return true;
    }

    // false when the import has grown past its limit.
    bool EndLine()
    {
        const bool header = matcher_.Found();
        matcher_.Reset();
        const size_t length = length_;
        length_ = 0;
        cut_ = false;
        std::string text;
        text.swap(text_);
        if (header || length == 0) {
            return true;
        }
        size_t idLength = length;
        if (tuya_) {
            for (char& ch : text) {
                if (ch == ',') {
                    ch = ':';
                }
            }
            if (!pid_.empty()) {
                idLength += 1 + pid_.size();
                if (!subPid_.empty()) {
                    idLength += 1 + subPid_.size();
                }
            }
        }
        if (idLength > kMaxIdBytes) {
            std::string shown = text.substr(0, kNameShown);
            if (length > kNameShown) {
                shown += "...";
            }
            Pane(feedback_, "第" + std::to_string(lineNo_ + 1) + "行的ID长" + std::to_string(idLength) + "字节，超过" +
                                std::to_string(kMaxIdBytes) + "字节，没有导入：" + shown);
            return true;
        }
        if (tuya_ && !pid_.empty()) {
            text += ':';
            text += pid_;
            if (!subPid_.empty()) {
                text += ':';
                text += subPid_;
            }
        }
        ImportEntry entry;
        AppendHex(entry.data, text);
        entry.p2pid = std::move(text);
        out_.push_back(std::move(entry));
        ++count_;
        return limit_.Add(out_, feedback_);
    }

    LineMatcher matcher_;
    bool tuya_;
    std::string pid_;
    std::string subPid_;
    ImportList& out_;
    IImportFeedback* feedback_;
    EntryLimit limit_;

    std::string text_;  // the line's entry text so far, at most kMaxIdBytes + 1 bytes
    size_t length_ = 0; // its whole length
    bool cut_ = false;
    bool afterCr_ = false;
    size_t lineNo_ = 0; // lines ended so far
    int count_ = 0;
};

// One folder entry into `entry`; false when it is left out (the pane names it, except for
// subfolders, which are not entries).
bool ReadFolderFile(int dirFd, const std::string& name, size_t extLength, ImportEntry& entry, IImportFeedback* feedback)
{
    const std::string shown = "文件" + Utf8ToGbk(name);
    const std::string stem = name.substr(0, name.size() - extLength);
    // The file system names files in UTF-8; the station's P2PIDs are GBK. A name that does
    // not convert both ways would be stored as some other identity.
    std::string id = Utf8ToGbk(stem);
    if (id.empty() || GbkToUtf8(id) != stem) {
        Pane(feedback, shown + "的名称不能作为ID，没有导入");
        return false;
    }
    if (id.size() > kMaxIdBytes) {
        Pane(feedback, shown + "的ID长" + std::to_string(id.size()) + "字节，超过" + std::to_string(kMaxIdBytes) +
                           "字节，没有导入");
        return false;
    }
    // Only regular files inside the folder: a symbolic link could lead anywhere.
    Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.Get() >= 0 && ::fstat(fd.Get(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return false;
    }
    if (fd.Get() < 0 || !S_ISREG(st.st_mode)) {
        Pane(feedback, shown + "不是可读的普通文件，没有导入");
        return false;
    }
    char buf[kMaxDataBytes + 1];
    size_t size = 0;
    while (size < sizeof buf) {
        const ssize_t got = ReadSome(fd.Get(), buf + size, sizeof buf - size);
        if (got < 0) {
            Pane(feedback, shown + "读取失败，没有导入");
            return false;
        }
        if (got == 0) {
            break;
        }
        size += static_cast<size_t>(got);
    }
    if (size > kMaxDataBytes) {
        Pane(feedback, shown + "大于" + std::to_string(kMaxDataBytes) + "字节，没有导入");
        return false;
    }
    entry.p2pid = std::move(id);
    entry.data.clear();
    AppendHex(entry.data, std::string_view(buf, size));
    return true;
}

} // namespace

int ParseIdTextFile(const std::string& path, ImportList& out, IImportFeedback* feedback)
{
    return LineReader("DeviceName", false, {}, {}, out, feedback).Read(path);
}

int ParseTuyaCsvFile(const std::string& path, const std::string& pid, const std::string& subPid, ImportList& out,
                     IImportFeedback* feedback)
{
    return LineReader("uuid", true, pid, subPid, out, feedback).Read(path);
}

int ReadIdFolder(const std::string& folder, const std::string& extension, ImportList& out, IImportFeedback* feedback)
{
    Fd fd(::open(GbkToUtf8(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0) {
        return -1;
    }
    const int dirFd = fd.Get();
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dirFd));
    if (!dir) {
        return -1;
    }
    fd.Release(); // closedir closes it
    const std::string ext = GbkToUtf8(extension);
    const size_t before = out.size();
    EntryLimit limit(out);
    int count = 0;
    size_t seen = 0;
    Progress(feedback, 0, 0);
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (e == nullptr) {
            if (errno != 0) {
                out.resize(before); // a listing cut short is not the folder
                return -1;
            }
            break;
        }
        const std::string name = e->d_name;
        if (name == "." || name == ".." || e->d_type == DT_DIR || !NameHasExtension(name, ext)) {
            continue;
        }
        if (++seen % kProgressFiles == 0) {
            Progress(feedback, seen, 0);
        }
        ImportEntry entry;
        if (!ReadFolderFile(dirFd, name, ext.size(), entry, feedback)) {
            continue;
        }
        out.push_back(std::move(entry));
        ++count;
        if (!limit.Add(out, feedback)) {
            out.resize(before);
            out.shrink_to_fit();
            return -1;
        }
    }
    Progress(feedback, seen, seen);
    return count;
}

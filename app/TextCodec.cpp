/*
 * Each direction has one iconv descriptor per thread (thread_local), so conversions on different
 * threads share no state. Run pushes the input through a 1 KiB buffer and appends each chunk. On a
 * byte iconv cannot convert, it writes the replacement, skips that byte (and, for UTF-8 input, its
 * continuation bytes), resets the shift state and goes on.
 */
#include "app/TextCodec.h"

#include <cerrno>
#include <iconv.h>

namespace {

class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter()
    {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) {
            iconv_close(cd_);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // utf8Source: skip a whole UTF-8 sequence on failure, so one character gives one replacement.
    std::string Run(const std::string& in, const std::string& replacement, bool utf8Source)
    {
        std::string out;
        // If iconv_open failed, the input comes back unchanged instead of empty.
        if (cd_ == reinterpret_cast<iconv_t>(-1)) {
            return in;
        }
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        out.reserve(in.size() * 3 / 2 + 8);
        char* src = const_cast<char*>(in.data());
        size_t srcLeft = in.size();
        char buf[1024];
        while (srcLeft > 0) {
            char* dst = buf;
            size_t dstLeft = sizeof(buf);
            size_t r = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
            out.append(buf, static_cast<size_t>(dst - buf));
            if (r == static_cast<size_t>(-1)) {
                if (errno == E2BIG) {
                    // E2BIG only means the buffer filled. What fitted has already been appended,
                    // so the loop goes on with the rest.
                    continue;
                }
                // EILSEQ or a cut multi-byte sequence at the end: replace one byte and go on.
                out += replacement;
                ++src;
                --srcLeft;
                // Example: a stray lead byte followed by two bytes of the form 10xxxxxx gives one
                // '?' here, not three.
                while (utf8Source && srcLeft > 0 && (static_cast<unsigned char>(*src) & 0xC0) == 0x80) {
                    ++src;
                    --srcLeft;
                }
                iconv(cd_, nullptr, nullptr, nullptr, nullptr);
            }
        }
        return out;
    }

private:
    iconv_t cd_;
};

} // namespace

std::string GbkToUtf8(const std::string& gbk)
{
    thread_local Converter conv("UTF-8", "GBK");
    return conv.Run(gbk, "\xEF\xBF\xBD", false);
}

std::string Utf8ToGbk(const std::string& utf8)
{
    thread_local Converter conv("GBK", "UTF-8");
    return conv.Run(utf8, "?", true);
}

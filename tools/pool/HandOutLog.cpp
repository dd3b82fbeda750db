#include "tools/pool/HandOutLog.h"

#include "storage/IdTypes.h"

#include <algorithm>
#include <string_view>

namespace {

// The pool names a line may start with, as the services log them: each P2P type's label, and
// "MAC" for the MAC service.
std::vector<std::pair<std::string, int>> Labels()
{
    std::vector<std::pair<std::string, int>> labels;
    for (const IdTypeInfo& t : kIdTypes) {
        labels.emplace_back(t.service == IdService::Mac ? std::string("MAC") : IdTypeLabel(t.code), t.code);
    }
    // The longest first, so that a label that ends another is not taken for it.
    std::sort(labels.begin(), labels.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return labels;
}

bool EndsWith(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

} // namespace

std::vector<LoggedHandOut> ParseHandOutLog(const std::string& text)
{
    static const std::vector<std::pair<std::string, int>> labels = Labels();
    std::vector<LoggedHandOut> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const size_t arrow = line.find("-->");
        if (arrow == std::string_view::npos) {
            continue;
        }
        const size_t uuid = line.find(" UUID ", arrow + 3);
        const size_t colon = line.rfind(": ", arrow);
        if (uuid == std::string_view::npos || colon == std::string_view::npos) {
            continue;
        }
        const std::string_view before = line.substr(0, colon);
        for (const auto& [label, code] : labels) {
            // The label stands alone: at the start of the line or after a space.
            if (EndsWith(before, label) &&
                (before.size() == label.size() || before[before.size() - label.size() - 1] == ' ' ||
                 before[before.size() - label.size() - 1] == ']')) {
                LoggedHandOut h;
                h.type = code;
                h.p2pid = std::string(line.substr(colon + 2, arrow - colon - 2));
                h.serial = std::string(line.substr(arrow + 3, uuid - arrow - 3));
                if (!h.p2pid.empty() && !h.serial.empty()) {
                    out.push_back(std::move(h));
                }
                break;
            }
        }
    }
    return out;
}

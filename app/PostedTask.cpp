/*
 * Runs a posted task inside a catch-all and logs whatever escapes, with the exception's type.
 */
#include "app/PostedTask.h"

#include "app/BenchmateApp.h"

#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

namespace {

std::string TypeName(const std::type_info* type)
{
    if (type == nullptr) {
        return "?";
    }
    int status = 0;
    // The demangled name is freed with std::free; on a nonzero status the raw name is used.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

void Report(const std::type_info* type, const char* what) noexcept
{
    // Building the line can itself throw, so the catch keeps Report noexcept.
    try {
        AfxGetBenchmateApp().WriteLog("[%s:%d] 任务异常结束: %s: %s，已跳过该任务", "RunPostedTask", __LINE__,
                                      TypeName(type).c_str(), what);
    } catch (...) {
        // Out of memory even for the line: the task is dropped all the same.
    }
}

} // namespace

void RunPostedTask(const std::function<void()>& task) noexcept
{
    try {
        task();
    } catch (const std::exception& e) {
        // typeid on the reference names the thrown object's own type, not std::exception.
        Report(&typeid(e), e.what());
    } catch (...) {
        // Any other thrown type is named through the ABI, with empty text.
        Report(abi::__cxa_current_exception_type(), "");
    }
}

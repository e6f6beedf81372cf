/*
 * Turns a captured exception into text or a cause by rethrowing it and letting the order of the
 * catch clauses sort it.
 */
#include "platform/Error.h"

namespace tarvo {

const char* Error::what() const noexcept
{
    // An exception leaving a noexcept function would end the program, so a throwing description()
    // is caught here.
    try {
        whatText_ = description();
    } catch (...) {
        return "error";
    }
    // The pointer stays good only until the next what() call or the object's end.
    return whatText_.c_str();
}

std::string describe(const std::exception_ptr& error)
{
    // Rethrowing a null exception_ptr is undefined.
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.description();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "未知错误";
    }
}

FailureCause causeOf(const std::exception_ptr& error)
{
    if (!error)
        return FailureCause::other;
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.cause();
    } catch (...) {
        return FailureCause::other;
    }
}

}  // namespace tarvo

/*
 * Turns a captured exception into text by rethrowing it, keeping what() just for types derived
 * from std::exception.
 */
#include "support/task.hpp"

namespace support {

std::string describe_task_failure(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& exception) {
        return std::string("task failed: ") + exception.what();
    } catch (...) {
        return "task failed";
    }
}

} // namespace support

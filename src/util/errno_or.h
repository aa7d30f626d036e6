// A value, or the errno of the call that failed in its place: errno carried as a value, taken
// on the line that failed, so that no later call can change it before it is read. Functions
// that return no value return 0 or -errno instead.
#pragma once

#include <optional>

namespace quillfen {

template <typename T>
struct ErrnoOr {
    std::optional<T> value;
    int error = 0;  // when value is empty: the errno of the call that failed
};

template <typename T>
ErrnoOr<T> failedWith(int error) {
    return ErrnoOr<T>{std::nullopt, error};
}

}  // namespace quillfen

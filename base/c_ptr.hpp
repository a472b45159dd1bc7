// CPtr<T, free_function>: a std::unique_ptr that frees a C library's handle
// with that library's own function, e.g. CPtr<CURL, curl_easy_cleanup>.
#ifndef BASE_C_PTR_HPP_
#define BASE_C_PTR_HPP_

#include <memory>

namespace base {

template <typename T, auto free_function>
struct CFree {
  void operator()(T* handle) const { free_function(handle); }
};

template <typename T, auto free_function>
using CPtr = std::unique_ptr<T, CFree<T, free_function>>;

}  // namespace base

#endif  // BASE_C_PTR_HPP_

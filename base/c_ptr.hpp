// CPtr<T, free_function>: a std::unique_ptr that frees a C library's handle
// with that library's own function, e.g. CPtr<CURL, curl_easy_cleanup>. The
// one owner of every C handle; a free "function" that is a macro (such as
// OPENSSL_free) gets a small named function to stand in for it.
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

// A folder whose file system has no unnamed files (open with O_TMPFILE
// fails with EOPNOTSUPP): a FUSE view (bindfs) of a fresh scratch folder,
// mounted over a path for the life of a View, so that code meant for such
// folders runs for real.
#ifndef TESTING_FUSE_VIEW_HPP_
#define TESTING_FUSE_VIEW_HPP_

#include <sys/types.h>

#include <string>

namespace fuse_view {

class View {
 public:
  // Mounts the view over path, an existing folder, whose own entries are
  // hidden meanwhile; the view shows a new, empty folder owned by the
  // caller, mode 0755. Check mounted() and skip with reason() when it is
  // false (bindfs missing, or no FUSE in this sandbox).
  explicit View(const std::string& path);
  // Unmounts the view and waits for bindfs to end.
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  bool mounted() const { return pid_ > 0; }
  const std::string& reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
  pid_t pid_ = -1;
};

}  // namespace fuse_view

#endif  // TESTING_FUSE_VIEW_HPP_

// The site's own files that the pages reference (title-bar images, the viewer application,
// style sheets), served by `serve` beside the module as the Windows web server serves them
// beside the extension. Each mount maps a URL prefix onto a folder, or one URL onto one file.
//
// Confinement, for every request:
// - the decoded path is split at "/" (empty segments, as in "/ardeno//img", are dropped);
//   a "." or ".." segment, a segment starting with "." (hidden files), and a backslash, a
//   colon or a control byte anywhere are answered 404 without looking at the disk;
// - the mount's URL is matched segment by segment, letters A-Z without regard to case, as
//   the module's own mounts are; the longest matching mount wins; names under it are exact;
// - the file is looked up under the mount's folder, symbolic links resolved, and served only
//   when the resolved path is still inside the folder (as resolved at start-up) and is a
//   regular file: no listing of folders, no devices, no links out;
// - GET and HEAD only (405 with Allow for any other method on a mounted path).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/application.h"

namespace agn {

struct static_mount {
  std::string url;   // "/img", "/" or "/cgi/SolvaneViewer.xbap"
  std::string path;  // the folder (or file) it stands for, as given
};

// Reads "URL=PATH": URL starts with "/", PATH is not empty. Throws std::invalid_argument with
// the reason.
static_mount parse_static_mount(std::string_view text);

// The Content-Type of a file by its name's extension (compared without regard to case);
// application/octet-stream for any other.
std::string_view static_content_type(std::string_view file_name);

class static_files {
 public:
  static_files() = default;
  // Resolves each mount's path; throws std::invalid_argument naming a path that is neither a
  // folder nor a regular file.
  explicit static_files(const std::vector<static_mount>& mounts);

  bool empty() const { return mounts_.empty(); }

  // The answer for a percent-decoded request path, or nothing when no mount covers it (the
  // caller's own 404 or index then answers); a path with a refused segment is answered 404
  // whatever the mounts. Never throws.
  std::optional<http_answer> answer_for(std::string_view method,
                                        std::string_view decoded_path) const noexcept;

  // Files larger than this are answered 500 rather than read into memory.
  static constexpr std::size_t max_file_bytes = 64 * 1024 * 1024;

 private:
  struct mount {
    std::vector<std::string> url_segments;
    std::string real_path;  // the folder or file, symbolic links resolved
    bool is_file;
  };
  std::vector<mount> mounts_;
};

}  // namespace agn

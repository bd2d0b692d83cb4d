/*
 * Maps a decoded URL path to a file under one of the configured mounts and builds the complete
 * answer. Mounts are resolved to real paths once, at construction, and sorted deepest first;
 * answer_for then splits the request path, takes the first mount whose segments match, resolves
 * the file and checks that it is still inside the mount before opening it. The same segment check
 * serves both the mount URLs and the request paths.
 */
#include "hosts/http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "hosts/common/answer_writer.h"
#include "hosts/common/request_mapping.h"
#include "platform/ascii.h"
#include "platform/read_to_end.h"

namespace agn {

namespace {

namespace fs = std::filesystem;

// A segment that may name a file under a mount: not ".", "..", nor hidden, and free of the
// characters another file system would read as a separator, a drive or a stream name.
bool plain_segment(std::string_view segment) {
  // The leading dot covers ".", ".." and hidden names in one test.
  if (segment.empty() || segment.front() == '.') return false;
  return std::none_of(segment.begin(), segment.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\\' || c == ':' || byte < 0x20 || byte == 0x7F;
  });
}

// The path's segments, or nothing when one of them is not plain.
std::optional<std::vector<std::string_view>> segments_of(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    // Empty segments are skipped, so "//img///a.png" and "/img/a.png" both give img, a.png, and a
    // trailing slash makes no difference. The views point into path, which must outlive them.
    if (!segment.empty()) {
      if (!plain_segment(segment)) return std::nullopt;
      out.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

struct content_type_row {
  std::string_view extension;
  std::string_view type;
};

// clang-format off
constexpr content_type_row content_types[] = {
    {"html", "text/html"},           {"htm", "text/html"},
    {"css", "text/css"},             {"js", "text/javascript"},
    {"txt", "text/plain"},           {"xml", "application/xml"},
    {"json", "application/json"},    {"png", "image/png"},
    {"gif", "image/gif"},            {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},          {"ico", "image/x-icon"},
    {"svg", "image/svg+xml"},        {"bmp", "image/bmp"},
    {"webp", "image/webp"},          {"woff", "font/woff"},
    {"woff2", "font/woff2"},         {"pdf", "application/pdf"},
    // The browser-hosted viewer application and its deployment files.
    {"xbap", "application/x-ms-xbap"},
    {"application", "application/x-ms-application"},
    {"manifest", "application/manifest"},
    {"deploy", "application/octet-stream"},
    {"cab", "application/vnd.ms-cab-compressed"},
};
// clang-format on

http_answer file_answer(std::string_view content_type, std::uint64_t size) {
  http_answer answer;
  answer.headers = {{"Content-Type", std::string(content_type)},
                    {"Content-Length", std::to_string(size)},
                    {"X-Content-Type-Options", "nosniff"}};
  return answer;
}

// The answer for the file at real_path, which is already known to be inside its mount.
http_answer serve_file(const std::string& real_path, bool with_body) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer (it is then refused as no file).
  // O_NOFOLLOW: the last component cannot have become a link since it was resolved.
  const int fd =
      ::open(real_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    // Running out of descriptors passes, so the client is told to retry; any other failure to
    // open, a link refused by O_NOFOLLOW included, looks like a missing file.
    if (errno == EMFILE || errno == ENFILE) {
      http_answer busy = host_page(503);
      busy.headers.emplace_back("Retry-After", "1");
      return busy;
    }
    return host_page(404);
  }
  struct stat st {};
  http_answer answer;
  // The checks use the open descriptor rather than the path, so they describe the very file that
  // is read below. Folders, FIFOs and devices end here as 404.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    answer = host_page(404);
  } else if (static_cast<std::uint64_t>(st.st_size) > static_files::max_file_bytes) {
    answer = host_page(500);
  } else if (!with_body) {
    // HEAD announces the size from fstat without reading the file.
    answer = file_answer(static_content_type(real_path), static_cast<std::uint64_t>(st.st_size));
  } else {
    std::optional<std::string> body =
        read_to_end(static_cast<std::uint64_t>(st.st_size), static_files::max_file_bytes,
                    [fd](char* into, std::size_t n) -> std::optional<std::size_t> {
                      for (;;) {
                        const ssize_t got = ::read(fd, into, n);
                        if (got >= 0) return static_cast<std::size_t>(got);
                        // A read interrupted by a signal is tried again; any other error gives up
                        // the whole body and becomes a 500, so a partly read file is not sent.
                        if (errno != EINTR) return std::nullopt;
                      }
                    });
    if (!body) {
      answer = host_page(500);
    } else {
      // Content-Length comes from the bytes actually read, not from st_size, so that the header
      // and body agree even if the file changed size in between.
      answer = file_answer(static_content_type(real_path), body->size());
      answer.body = std::move(*body);
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace

static_mount parse_static_mount(std::string_view text) {
  // The first equals sign divides the text, so the path may hold more of them: "/img=/srv/a=b"
  // mounts /srv/a=b at /img. An empty URL or an empty path is refused.
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos || equals == 0 || equals + 1 == text.size()) {
    throw std::invalid_argument("invalid static mount \"" + std::string(text) +
                                "\": give URL=PATH, such as /img=/srv/erp/img");
  }
  static_mount out{std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
  // front() is valid because an empty URL was refused above.
  if (out.url.front() != '/' || !segments_of(out.url)) {
    throw std::invalid_argument("invalid static mount URL \"" + out.url +
                                "\": it starts with / and has no ., .. or hidden segment");
  }
  return out;
}

std::string_view static_content_type(std::string_view file_name) {
  const std::size_t slash = file_name.rfind('/');
  // Only the last path component is searched for a dot, so "/srv/a.css/readme" has no extension
  // and gets the fallback type. With several dots the last one counts: "a.min.js" is looked up as
  // js.
  const std::string_view name =
      slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view extension = name.substr(dot + 1);
    for (const content_type_row& row : content_types) {
      if (ascii_iequals(extension, row.extension)) return row.type;
    }
  }
  return "application/octet-stream";
}

static_files::static_files(const std::vector<static_mount>& mounts) {
  for (const static_mount& m : mounts) {
    std::error_code ec;
    const fs::path real = fs::canonical(m.path, ec);
    // After a failed canonical the status is not asked for, since that call would overwrite ec and
    // lose the failure.
    const fs::file_status status = ec ? fs::file_status{} : fs::status(real, ec);
    if (ec || !(fs::is_directory(status) || fs::is_regular_file(status))) {
      throw std::invalid_argument("static mount " + m.url + ": " + m.path +
                                  " is neither a folder nor a file");
    }
    // Keeping the resolved path fixes where a linked mount leads for the object's lifetime, and
    // answer_for needs it for its prefix comparison.
    mount entry{{}, real.string(), fs::is_regular_file(status)};
    const std::optional<std::vector<std::string_view>> url = segments_of(m.url);
    if (!url) throw std::invalid_argument("static mount " + m.url + ": not a plain URL");
    // Copies the segments into the entry, since the views in url refer to the caller's mounts.
    entry.url_segments.assign(url->begin(), url->end());
    mounts_.push_back(std::move(entry));
  }
  // The longest mount first, so that a file mount inside a folder mount wins.
  std::stable_sort(mounts_.begin(), mounts_.end(), [](const mount& a, const mount& b) {
    // "/img/logo.png" (two segments) is tried before "/img" (one), and "/" (none) comes last;
    // mounts of equal depth keep the order given.
    return a.url_segments.size() > b.url_segments.size();
  });
}

std::optional<http_answer> static_files::answer_for(std::string_view method,
                                                    std::string_view decoded_path) const noexcept {
  // No value means that no mount covers the path, and the caller chooses the answer. A 404 from
  // here is final.
  if (mounts_.empty()) return std::nullopt;
  try {
    const std::optional<std::vector<std::string_view>> segments = segments_of(decoded_path);
    // Applies before a mount is matched, so once there are mounts, a path with a hidden segment is
    // a 404 wherever it points.
    if (!segments) return host_page(404);
    for (const mount& m : mounts_) {
      const std::size_t n = m.url_segments.size();
      // A file mount needs exactly its own path, a folder mount at least its own segments. The
      // length test also keeps std::equal below from running past the end of segments.
      if (segments->size() < n || (m.is_file && segments->size() != n)) continue;
      if (!std::equal(
              m.url_segments.begin(), m.url_segments.end(), segments->begin(),
              [](const std::string& a, std::string_view b) { return ascii_iequals(a, b); })) {
        continue;
      }
      // Checked only after a mount matched, so a POST to a path outside every mount still yields
      // no value rather than a 405.
      if (method != "GET" && method != "HEAD") {
        http_answer refused = host_page(405);
        refused.headers.emplace_back("Allow", "GET, HEAD");
        return refused;
      }
      if (m.is_file) return serve_file(m.real_path, method == "GET");

      fs::path wanted = m.real_path;
      // A segment holds no slash, so appending cannot replace the path the way an absolute operand
      // would.
      for (std::size_t i = n; i < segments->size(); ++i) wanted /= fs::path((*segments)[i]);
      std::error_code ec;
      // canonical follows every link and fails for a missing file. The separator test stops a
      // sibling sharing the prefix: with the mount /srv/img, /srv/img2/a.png starts with it but
      // has '2' at index 8, not '/'. The folder itself is no longer than the mount, so "/img"
      // alone is a 404.
      const std::string real = fs::canonical(wanted, ec).string();
      // Inside the folder only: a link may point anywhere under it, never out of it.
      const bool inside = !ec && real.size() > m.real_path.size() &&
                          real.starts_with(m.real_path) &&
                          (m.real_path.back() == '/' || real[m.real_path.size()] == '/');
      if (!inside) return host_page(404);
      return serve_file(real, method == "GET");
    }
    return std::nullopt;
  } catch (...) {
    // An exception leaving a noexcept method would end the process, so a failed allocation, say,
    // becomes a 500.
    return host_page(500);
  }
}

}  // namespace agn

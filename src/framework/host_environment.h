// What the module knows of the host it runs on: the code page, the file system, the regional
// date and time formats. Passed in by the host; the module keeps no globals. The same shape
// on every host: what only one platform reads (the drive table, the strftime patterns) is
// plain data that the other leaves alone.
#pragma once

#include <memory>
#include <string>

#include "platform/code_page.h"
#include "platform/file_system.h"

namespace agn {

class file_caches;
class file_looks;

struct host_environment {
  std::shared_ptr<const code_page> ansi;
  file_system files;
  std::string short_date = "%d/%m/%Y";  // POSIX: strftime pattern of the short date
  std::string long_time = "%H:%M:%S";   // POSIX: strftime pattern of the long time
  // What is derived from site files, checked against them on every use; shared by copies.
  // None: every use reads the files (the admin commands); the web application makes its own.
  std::shared_ptr<file_caches> caches;
  // What the current request has seen of each file (file_looks.h), owned by the module
  // instance that serves it. None: every question looks at the file.
  file_looks* looks = nullptr;
};

}  // namespace agn

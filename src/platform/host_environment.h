// What the module knows of the host it runs on: the code page, the drives, the regional
// date and time formats. Passed in by the host; the module keeps no globals.
#pragma once

#include <memory>
#include <string>

#include "platform/code_page.h"
#include "platform/win_path.h"

namespace agn {

struct host_environment {
  std::shared_ptr<const code_page> ansi;
  drive_map drives;
  std::string short_date = "%d/%m/%Y";  // strftime pattern of the short date
  std::string long_time = "%H:%M:%S";   // strftime pattern of the long time
};

}  // namespace agn

// The host ran short of descriptors or memory while opening a site file: a fault of the
// host, not of the site, so never an agn::error that a launch turns into a "not found" page.
// The application answers it 503 with Retry-After.
#pragma once

#include <stdexcept>

namespace agn {

class host_resource_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace agn

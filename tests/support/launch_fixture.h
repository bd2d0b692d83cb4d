// The fixture of the launch tests: a site of the test's own, laid out by the test's
// constructor, and the module on it with one instance, so that each request reuses the fields
// of the one before as a pooled module does.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "site_fixture.h"

namespace agn::testing {

class launch_fixture : public ::testing::Test {
 protected:
  launch_fixture() : app_(site_.environment(), 1) {}

  // A request for route with its raw query, as a host runs it.
  http_answer handle(const std::string& route, const std::string& query) {
    return app_.handle(make_request({.path_info = route, .query = query}));
  }
  // Its body as UTF-8 text.
  std::string get(const std::string& route, const std::string& query) {
    return body_text(handle(route, query));
  }

  site_fixture site_;
  web_application app_;
};

}  // namespace agn::testing

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/site_config.h"
#include "framework/errors.h"
#include "module_access.h"
#include "pe_writer.h"

namespace agn {
namespace {

// Drive D: is a fresh folder holding a component site with every kind of entry the
// operation must tell apart.
class AppVersion : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "agn_av_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    env_.files.map_drive('D', root_);

    const std::string bin = root_ + "/Sitio/Bin";
    testing::write_file(bin + "/Prog.OCX",
                        testing::make_versioned_pe({1, 2, 300, 4000}, {9, 8, 7, 6}));
    testing::write_file(bin + "/Nomina.dll",
                        testing::make_versioned_pe({14, 0, 0, 5}, {15, 0, 0, 0}, true));
    testing::write_file(bin + "/vacio.ocx", "");
    testing::write_file(bin + "/notas.txt", "Version 1.2.3.4\r\n");
    testing::write_file(bin + "/mz.ocx", "MZ");
    std::filesystem::create_directories(bin + "/carpeta.ocx");
    std::filesystem::create_symlink(bin + "/Prog.OCX", bin + "/enlace.ocx");
    std::filesystem::create_symlink(bin + "/perdido.ocx", bin + "/roto.ocx");
    std::filesystem::create_symlink(bin + "/carpeta.ocx", bin + "/enlace_carpeta.ocx");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string root_;
  host_environment env_;
};

std::string failure_of(const host_environment& env, const std::string& path) {
  try {
    return "returned " + app_version(env, path);
  } catch (const error& e) {
    return e.what();
  }
}

const std::string prefix = "Error TAGnGenerDmw.GetAppVersion: ";

TEST_F(AppVersion, VersionedFilesGiveTheirFileVersion) {
  const struct {
    std::string path;
    const char* text;
  } cases[] = {
      {"D:\\Sitio\\Bin\\Prog.OCX", "1.2.300.4000"},
      {"D:\\Sitio\\Bin\\Nomina.dll", "14.0.0.5"},
      {"D:\\Sitio\\Bin/Prog.OCX", "1.2.300.4000"},   // both separators
      {"d:\\sitio\\bin\\prog.ocx", "1.2.300.4000"},  // names in another case
      {"D:\\SITIO\\BIN\\NOMINA.DLL", "14.0.0.5"},
      {"D:\\Sitio\\Bin\\enlace.ocx", "1.2.300.4000"},  // a link to a versioned file
  };
  for (const auto& c : cases) EXPECT_EQ(app_version(env_, c.path), c.text) << c.path;
  EXPECT_EQ(app_version(env_, root_ + "/Sitio/Bin/Nomina.dll"), "14.0.0.5");  // POSIX form
}

// No regular file: "no existe"; a file without a readable version: "No se pudo leer". Both
// name the path as given, after the operation's prefix.
TEST_F(AppVersion, FailuresTellMissingFromUnreadable) {
  const struct {
    std::string path;
    bool exists;
  } cases[] = {
      {"D:\\Sitio\\Bin\\falta.ocx", false},
      {"D:\\Sitio\\Otro\\Prog.OCX", false},
      {"D:\\Sitio\\Bin\\carpeta.ocx", false},
      {"D:\\Sitio\\Bin\\roto.ocx", false},            // a dangling link
      {"D:\\Sitio\\Bin\\enlace_carpeta.ocx", false},  // a link to a folder
      {"Q:\\Sitio\\Bin\\Prog.OCX", false},            // a drive without a mapping
      {"D:\\Sitio\\Bin\\vacio.ocx", true},
      {"D:\\Sitio\\Bin\\notas.txt", true},
      {"D:\\Sitio\\Bin\\mz.ocx", true},
      {"d:\\SITIO\\bin\\MZ.OCX", true},
  };
  for (const auto& c : cases) {
    const std::string expected = c.exists
                                     ? prefix + "No se pudo leer la versión del archivo: " + c.path
                                     : prefix + "El archivo \"" + c.path + "\" no existe.";
    EXPECT_EQ(failure_of(env_, c.path), expected);
  }
}

// The web module's member gives the same answers through the module's environment.
TEST_F(AppVersion, MemberDelegatesToTheOperation) {
  TAGnGenerDmw module(env_);
  EXPECT_EQ(TAGnGenerDmw_test_access::GetAppVersion(module, "D:\\Sitio\\Bin\\Prog.OCX"),
            "1.2.300.4000");
  try {
    TAGnGenerDmw_test_access::GetAppVersion(module, "D:\\Sitio\\Bin\\falta.ocx");
    ADD_FAILURE() << "no failure";
  } catch (const error& e) {
    EXPECT_EQ(std::string(e.what()),
              prefix + "El archivo \"D:\\Sitio\\Bin\\falta.ocx\" no existe.");
  }
}

}  // namespace
}  // namespace agn

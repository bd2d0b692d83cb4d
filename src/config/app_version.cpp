// GetAppVersion: the version text of a component file, or the failure that tells a missing
// file from one without a readable version resource.
#include <exception>

#include "config/site_config.h"
#include "platform/errors.h"
#include "platform/file_version.h"
#include "shell/AGnGenerDmwImp.h"

namespace agn {

std::string app_version(const host_environment& env, const std::string& path) {
  try {
    std::string result;
    if (const auto version = read_file_version_at(env.files, path)) {
      result = version_text(*version);
    }
    // Messages name the path as the caller gave it, in Windows form.
    if (result.empty() && !env.files.file_exists(path)) {
      throw error("El archivo \"" + path + "\" no existe.");
    }
    if (result.empty()) throw error("No se pudo leer la versión del archivo: " + path);
    return result;
  } catch (const std::exception& inner) {
    throw error(std::string("Error TAGnGenerDmw.GetAppVersion: ") + message_of(inner));
  }
}

std::string TAGnGenerDmw::GetAppVersion(const std::string& path) {
  return app_version(env_, path);
}

}  // namespace agn

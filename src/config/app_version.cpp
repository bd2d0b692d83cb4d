// GetAppVersion: the version text of a component file, or the failure that tells a missing
// file from one without a readable version resource.
#include <exception>

#include "cache/file_caches.h"
#include "cache/file_looks.h"
#include "config/site_config.h"
#include "framework/errors.h"
#include "platform/file_version.h"
#include "platform/host_resource_error.h"
#include "shell/AGnGenerDmwImp.h"

namespace agn {

std::string app_version(const host_environment& env, const std::string& path) {
  try {
    const auto found = file_version_of(env.caches.get(), env.files, path, env.looks);
    // Messages name the path as the caller gave it, in Windows form.
    if (!found.exists) throw error("El archivo \"" + path + "\" no existe.");
    if (!found.version) throw error("No se pudo leer la versión del archivo: " + path);
    return version_text(*found.version);
  } catch (const host_resource_error&) {
    throw;
  } catch (const std::exception& inner) {
    throw error(std::string("Error TAGnGenerDmw.GetAppVersion: ") + message_of(inner));
  }
}

// The instance keeps the last versions it read in front of the caches, under their rule.
std::string TAGnGenerDmw::GetAppVersion(const std::string& path) {
  file_caches* caches = env_.caches.get();
  if (!caches || !caches->keeps()) return app_version(env_, path);
  // The look is the request's, the one app_version uses: the text is derived from content at
  // least as new as it.
  const file_look look = look_at(env_.files, env_.looks, path);
  if (const std::string* kept = version_memo_.find(path, look)) {
    caches->count_kept_version();
    return *kept;
  }
  std::string text = app_version(env_, path);
  version_memo_.keep(path, look, text, caches->settle_ns());
  return text;
}

}  // namespace agn

// The three INI operations of the web module: the site roots of both suites and the HR
// viewer type. Every call looks at the file, so an edited INI file counts at once; the module
// instance keeps the value it read last in front of the caches, under their rule.
#include <exception>
#include <string>
#include <string_view>

#include "cache/file_caches.h"
#include "cache/file_memo.h"
#include "config/site_config.h"
#include "framework/errors.h"
#include "platform/host_resource_error.h"
#include "platform/profile_ini.h"
#include "shell/AGnGenerDmwImp.h"

namespace agn {
namespace {

struct ini_setting {
  std::string_view file;  // as opened, a Windows-form path
  std::string_view section;
  std::string_view key;
  std::string_view empty_message;  // the value is empty or the file is missing
  std::string_view wrap_message;   // followed by the caught failure's message
};

// The HR root's messages name GetPathWeb too: the menus and the help desk know them so.
constexpr ini_setting erp_site_root_setting{
    erp_ini_file, "WebSite", "Path",
    "Error TAGnGenerDmw.GetPathWeb: Archivo C:\\ardeno.ini no encontrado. Verifique "
    "configuracion con AGnConfi.exe",
    "Error TAGnGenerDmw.GetPathWeb: Problemas leyendo ruta WebSite: "};
constexpr ini_setting hr_site_root_setting{
    hr_ini_file, "WebSite", "Path",
    "Error TAGnGenerDmw.GetPathWeb: Archivo C:\\pelvor.ini no encontrado. Verifique "
    "configuracion con AGnConfi.exe",
    "Error TAGnGenerDmw.GetPathWeb: Problemas leyendo ruta WebSite: "};
constexpr ini_setting hr_viewer_type_setting{
    hr_ini_file, "Viewer", "Type",
    "Error TAGnGenerDmw.GetVisorWebPelvor: Archivo C:\\pelvor.ini no encontrado. Verifique "
    "configuracion con AGnConfi.exe",
    "Error TAGnGenerDmw.GetVisorWebPelvor: Problemas leyendo visor WebSite: "};

// memo: what the module instance kept of this setting, used and kept only while the caches
// keep values.
std::string read_setting(const host_environment& env, const ini_setting& s,
                         file_memo<1>* memo = nullptr) {
  try {
    std::string value;
    if (file_caches* caches = env.caches.get(); memo && caches && caches->keeps()) {
      const file_look look = look_at(env.files, env.looks, s.file);
      if (const std::string* kept = memo->find(s.file, look)) {
        caches->count_kept_profile_string();
        return *kept;
      }
      value = caches->profile_string(env.files, *env.ansi, look, s.section, s.key, "", s.file);
      if (!value.empty()) memo->keep(s.file, look, value, caches->settle_ns());
    } else {
      value = profile_string(env.caches.get(), env.files, *env.ansi, s.section, s.key, "", s.file,
                             env.looks);
    }
    if (value.empty()) throw error(std::string(s.empty_message));
    return value;
  } catch (const host_resource_error&) {
    throw;
  } catch (const std::exception& e) {
    // The empty-value failure is wrapped as well: the caller sees both texts, outer first.
    throw error(std::string(s.wrap_message) + message_of(e));
  }
}

}  // namespace

std::string erp_site_root(const host_environment& env) {
  return read_setting(env, erp_site_root_setting);
}

std::string hr_site_root(const host_environment& env) {
  return read_setting(env, hr_site_root_setting);
}

std::string hr_viewer_type(const host_environment& env) {
  return read_setting(env, hr_viewer_type_setting);
}

std::string TAGnGenerDmw::GetPathWeb() {
  return read_setting(env_, erp_site_root_setting, &erp_root_memo_);
}

std::string TAGnGenerDmw::GetPathWebPelvor() {
  return read_setting(env_, hr_site_root_setting, &hr_root_memo_);
}

std::string TAGnGenerDmw::GetVisorWebPelvor() {
  return read_setting(env_, hr_viewer_type_setting, &hr_viewer_memo_);
}

}  // namespace agn

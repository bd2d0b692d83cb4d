// The three INI operations of the web module: the site roots of both suites and the HR
// viewer type. Every call reads the file afresh, so an edited INI file counts at once.
#include <exception>
#include <string>
#include <string_view>

#include "platform/errors.h"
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
constexpr ini_setting erp_site_root{
    "c:\\ardeno.ini", "WebSite", "Path",
    "Error TAGnGenerDmw.GetPathWeb: Archivo C:\\ardeno.ini no encontrado. Verifique "
    "configuracion con AGnConfi.exe",
    "Error TAGnGenerDmw.GetPathWeb: Problemas leyendo ruta WebSite: "};
constexpr ini_setting hr_site_root{
    "c:\\pelvor.ini", "WebSite", "Path",
    "Error TAGnGenerDmw.GetPathWeb: Archivo C:\\pelvor.ini no encontrado. Verifique "
    "configuracion con AGnConfi.exe",
    "Error TAGnGenerDmw.GetPathWeb: Problemas leyendo ruta WebSite: "};
constexpr ini_setting hr_viewer_type{
    "c:\\pelvor.ini", "Viewer", "Type",
    "Error TAGnGenerDmw.GetVisorWebPelvor: Archivo C:\\pelvor.ini no encontrado. Verifique "
    "configuracion con AGnConfi.exe",
    "Error TAGnGenerDmw.GetVisorWebPelvor: Problemas leyendo visor WebSite: "};

std::string read_setting(const host_environment& env, const ini_setting& s) {
  try {
    std::string value =
        get_private_profile_string(env.files, *env.ansi, s.section, s.key, "", s.file);
    if (value.empty()) throw error(std::string(s.empty_message));
    return value;
  } catch (const std::exception& e) {
    // The empty-value failure is wrapped as well: the caller sees both texts, outer first.
    throw error(std::string(s.wrap_message) + message_of(e));
  }
}

}  // namespace

std::string TAGnGenerDmw::GetPathWeb() {
  return read_setting(env_, erp_site_root);
}

std::string TAGnGenerDmw::GetPathWebPelvor() {
  return read_setting(env_, hr_site_root);
}

std::string TAGnGenerDmw::GetVisorWebPelvor() {
  return read_setting(env_, hr_viewer_type);
}

}  // namespace agn

/*
 * Finds the DLLs a packed program would lack: starting at record 0 it reads import tables, follows
 * the imports that are packed in the same folder, and reports names that are neither there nor
 * system libraries. Names pass through lookup_name before they are compared, so the system list,
 * the folder map and the set of reported names agree on case and extension. Images that can't be
 * parsed are passed over silently, so an empty result does not prove that nothing is missing.
 */
#include "packer/imports.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <set>

#include "packer/mapped_file.h"
#include "packer/names.h"
#include "packer/pe_image.h"
#include "packer/utf.h"

namespace torvel {
namespace {

// The libraries of System32 that programs import, in lower case: those of every Windows 10
// and 11 (the launcher's supported systems), plus the C runtimes that come with the system
// (msvcrt.dll, and ucrtbase.dll since Windows 10) and the old MFC and C++ runtimes it still
// carries (mfc42.dll, msvcp60.dll). Redistributable runtimes (vcruntime140.dll,
// msvcp140.dll, MinGW's libgcc_s_seh-1.dll, libstdc++-6.dll, libwinpthread-1.dll) are not
// here: a program needs them packed.
constexpr std::array system_dlls = {
    "activeds.dll",
    "advapi32.dll",
    "apphelp.dll",
    "authz.dll",
    "avicap32.dll",
    "avifil32.dll",
    "avrt.dll",
    "bcrypt.dll",
    "bcryptprimitives.dll",
    "cabinet.dll",
    "cfgmgr32.dll",
    "clusapi.dll",
    "combase.dll",
    "comctl32.dll",
    "comdlg32.dll",
    "coremessaging.dll",
    "credui.dll",
    "crypt32.dll",
    "cryptbase.dll",
    "cryptnet.dll",
    "cryptui.dll",
    "d2d1.dll",
    "d3d10.dll",
    "d3d10_1.dll",
    "d3d11.dll",
    "d3d12.dll",
    "d3d9.dll",
    "d3dcompiler_47.dll",
    "dbgcore.dll",
    "dbgeng.dll",
    "dbghelp.dll",
    "dciman32.dll",
    "dcomp.dll",
    "ddraw.dll",
    "devobj.dll",
    "dhcpcsvc.dll",
    "dinput8.dll",
    "dnsapi.dll",
    "dsound.dll",
    "dwmapi.dll",
    "dwrite.dll",
    "dxgi.dll",
    "dxva2.dll",
    "esent.dll",
    "evr.dll",
    "fltlib.dll",
    "fwpuclnt.dll",
    "gdi32.dll",
    "gdi32full.dll",
    "gdiplus.dll",
    "glu32.dll",
    "hhctrl.ocx",
    "hid.dll",
    "icmp.dll",
    "imagehlp.dll",
    "imm32.dll",
    "iphlpapi.dll",
    "kernel32.dll",
    "kernelbase.dll",
    "ksuser.dll",
    "ktmw32.dll",
    "logoncli.dll",
    "mapi32.dll",
    "mf.dll",
    "mfc42.dll",
    "mfplat.dll",
    "mfreadwrite.dll",
    "mmdevapi.dll",
    "mpr.dll",
    "msacm32.dll",
    "mscms.dll",
    "mscoree.dll",
    "msctf.dll",
    "msdmo.dll",
    "mshtml.dll",
    "msi.dll",
    "msimg32.dll",
    "msvcp60.dll",
    "msvcp_win.dll",
    "msvcrt.dll",
    "msvfw32.dll",
    "mswsock.dll",
    "msxml6.dll",
    "ncrypt.dll",
    "netapi32.dll",
    "netutils.dll",
    "normaliz.dll",
    "nsi.dll",
    "ntdll.dll",
    "ntdsapi.dll",
    "odbc32.dll",
    "ole32.dll",
    "oleacc.dll",
    "oleaut32.dll",
    "oledlg.dll",
    "opengl32.dll",
    "pdh.dll",
    "powrprof.dll",
    "profapi.dll",
    "propsys.dll",
    "psapi.dll",
    "rasapi32.dll",
    "rpcrt4.dll",
    "rstrtmgr.dll",
    "samlib.dll",
    "sechost.dll",
    "secur32.dll",
    "setupapi.dll",
    "shcore.dll",
    "shell32.dll",
    "shfolder.dll",
    "shlwapi.dll",
    "snmpapi.dll",
    "srvcli.dll",
    "sspicli.dll",
    "tdh.dll",
    "twinapi.dll",
    "ucrtbase.dll",
    "uiautomationcore.dll",
    "urlmon.dll",
    "user32.dll",
    "userenv.dll",
    "usp10.dll",
    "uxtheme.dll",
    "version.dll",
    "virtdisk.dll",
    "vssapi.dll",
    "wbemuuid.dll",
    "webservices.dll",
    "wer.dll",
    "wevtapi.dll",
    "win32u.dll",
    "windowscodecs.dll",
    "winhttp.dll",
    "wininet.dll",
    "winmm.dll",
    "winscard.dll",
    "winspool.drv",
    "winsta.dll",
    "wintrust.dll",
    "winusb.dll",
    "wlanapi.dll",
    "wldap32.dll",
    "ws2_32.dll",
    "wsnmp32.dll",
    "wsock32.dll",
    "wtsapi32.dll",
    "xinput1_4.dll",
    "xinput9_1_0.dll",
    "xmllite.dll",
};

// The name as the system looks it up: ASCII letters in lower case, ".dll" added to a name
// without an extension.
std::string lookup_name(std::string_view name) {
  // Only A to Z change, whatever the locale, and other UTF-8 bytes pass through. "KERNEL32"
  // becomes "kernel32.dll", while "WINSPOOL.DRV" has a dot and only changes case.
  std::string lower;
  for (char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower.find('.') == std::string::npos) lower += ".dll";
  return lower;
}

}  // namespace

bool is_system_dll(std::string_view name) {
  const std::string lower = lookup_name(name);
  // These prefixes belong to API sets, names that the Windows loader maps to real system
  // libraries. They are matched by prefix, as there are too many to list.
  if (lower.starts_with("api-ms-win-") || lower.starts_with("ext-ms-")) return true;
  // An exact comparison, so an entry in the list must be in lower case and have its extension, or
  // it would never match.
  return std::find(system_dlls.begin(), system_dlls.end(), lower) != system_dlls.end();
}

std::vector<missing_import> missing_program_imports(const std::vector<input_record>& records) {
  std::vector<missing_import> missing;
  // Without records there is no record 0, and front() below would be undefined.
  if (records.empty()) return missing;
  // Record 0's folder ("" at the top), and the records directly in it by folded file name.
  const std::u16string& program = records.front().name;
  const auto slash = program.rfind(u'\\');
  // The folder keeps its final backslash, so "bin\" can't match a record in "bin2\".
  const std::u16string folder = slash == std::u16string::npos ? u"" : program.substr(0, slash + 1);
  std::map<std::u16string, std::size_t> beside;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::u16string& name = records[i].name;
    // For "bin\app.exe", "bin\x.dll" is taken, "lib\x.dll" fails the prefix and "bin\sub\x.dll"
    // has a further backslash. The size test leaves out an empty file name.
    if (name.size() > folder.size() && name.compare(0, folder.size(), folder) == 0 &&
        name.find(u'\\', folder.size()) == std::u16string::npos) {
      // If two names fold to the same key, emplace keeps the first record.
      beside.emplace(fold_name(name.substr(folder.size())), i);
    }
  }
  // Holds every record ever queued, not just those finished. That ends the walk when two DLLs
  // import each other, and keeps a shared one from being read twice.
  std::set<std::size_t> read{0};
  std::set<std::string> reported;
  std::deque<std::size_t> to_read{0};
  while (!to_read.empty()) {
    const input_record& image_record = records[to_read.front()];
    to_read.pop_front();
    // Mapped for this one round only; both the headers and the import names are read from its
    // bytes.
    const mapped_file file(image_record.source);
    std::string why;
    const auto image = parse_pe(file.bytes(), why);
    // A record that is not a PE image, or below has unreadable imports, is skipped and the queue
    // goes on. `why` is not passed on.
    if (!image) continue;
    const auto imports = pe_import_names(file.bytes(), *image, why);
    if (!imports) continue;
    for (const auto& dll : *imports) {
      // Comes before the folder lookup, so a packed copy of a system library is neither followed
      // nor reported.
      if (is_system_dll(dll)) continue;
      // A name that is not valid UTF-8 can't match a record, so it counts as not found.
      const auto units = utf8_to_utf16(lookup_name(dll));
      const auto found = units ? beside.find(fold_name(*units)) : beside.end();
      if (found != beside.end()) {
        // insert() reports true only the first time, so each record is queued once.
        if (read.insert(found->second).second) to_read.push_back(found->second);
      } else if (reported.insert(lookup_name(dll)).second) {
        // Names are told apart in their lookup form but reported as the importer spells them:
        // "Foo.dll" and a later "foo" give one entry, with the first importer found.
        missing.push_back({dll, utf16_to_utf8(image_record.name)});
      }
    }
  }
  return missing;
}

}  // namespace torvel

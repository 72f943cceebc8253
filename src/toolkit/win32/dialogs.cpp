// The common save and open dialogs and the warning message box on Win32.

// windows.h before the headers that build on it.
#include <windows.h>
// clang-format off
#include <commdlg.h>
// clang-format on

#include <string>
#include <vector>

#include "toolkit/backend.h"
#include "toolkit/win32/win32.h"

namespace {

// The file dialogs hand back paths of at most this many UTF-16 units.
constexpr std::size_t kMaxDialogPath = 4095;

std::string fileDialog(bool save, const std::string& title, const std::string& filterName,
                       const std::string& extension) {
  // Filter pairs, each part ended by NUL, the list by a second NUL.
  std::wstring filter = wide(filterName);
  filter.push_back(L'\0');
  filter += L"*." + wide(extension);
  filter.push_back(L'\0');
  filter.push_back(L'\0');
  const std::wstring wideTitle = wide(title);
  const std::wstring defaultExtension = wide(extension);
  std::vector<wchar_t> path(kMaxDialogPath + 1, L'\0');

  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = nullptr;  // no owner: the main window stays usable, its actions queue up
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = path.data();
  ofn.nMaxFile = static_cast<DWORD>(path.size());
  ofn.lpstrTitle = wideTitle.c_str();
  ofn.lpstrDefExt = defaultExtension.c_str();
  ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST |
              (save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST);
  const ToolkitDialogOpen open;
  const BOOL chosen = save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
  return chosen ? utf8(path.data()) : std::string();
}

}  // namespace

std::string saveFileDialog(const std::string& title, const std::string& filterName,
                           const std::string& extension) {
  return fileDialog(true, title, filterName, extension);
}

std::string openFileDialog(const std::string& title, const std::string& filterName,
                           const std::string& extension) {
  return fileDialog(false, title, filterName, extension);
}

void messageBox(const std::string& text) {
  const ToolkitDialogOpen open;
  MessageBoxW(GetActiveWindow(), wide(text).c_str(), L"pixelpress",
              MB_OK | MB_ICONWARNING | MB_TOPMOST);
}

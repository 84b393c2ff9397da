// Initialisation files: WritePrivateProfileStringW over a real file.
#include <cerrno>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/utf.h"
#include "winbase.h"

namespace {

std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The section a line opens ("[name]"), or false.
bool SectionName(const std::string& line, std::string* name) {
  const std::string text = Trim(line);
  if (text.size() < 2 || text.front() != '[') return false;
  const size_t close = text.find(']');
  if (close == std::string::npos) return false;
  *name = Trim(text.substr(1, close - 1));
  return true;
}

// The key of a "key=value" line, or false.
bool KeyName(const std::string& line, std::string* name) {
  const size_t equals = line.find('=');
  if (equals == std::string::npos) return false;
  *name = Trim(line.substr(0, equals));
  return true;
}

}  // namespace

BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString, LPCWSTR lpFileName) {
  if (lpAppName == nullptr || lpFileName == nullptr || *lpFileName == u'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    const std::string path = kernel::Utf16ToUtf8(lpFileName);
    const std::string section = Trim(kernel::Utf16ToUtf8(lpAppName));
    const bool hasKey = lpKeyName != nullptr;
    const std::string key = hasKey ? Trim(kernel::Utf16ToUtf8(lpKeyName)) : std::string();
    const bool hasValue = lpString != nullptr;
    const std::string value = hasValue ? kernel::Utf16ToUtf8(lpString) : std::string();

    std::vector<std::string> lines;
    {
      std::ifstream in(path, std::ios::binary);
      std::string line;
      while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
      }
    }

    // Find the section and, inside it, the key.
    size_t sectionLine = lines.size();
    size_t sectionEnd = lines.size();
    size_t keyLine = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string name;
      if (SectionName(lines[i], &name)) {
        if (sectionLine < lines.size()) {
          sectionEnd = i;
          break;
        }
        if (EqualNoCase(name, section)) sectionLine = i;
        continue;
      }
      if (sectionLine < lines.size() && keyLine == lines.size() && hasKey && KeyName(lines[i], &name) &&
          EqualNoCase(name, key)) {
        keyLine = i;
      }
    }

    if (!hasKey) {
      if (sectionLine < lines.size()) lines.erase(lines.begin() + static_cast<long>(sectionLine), lines.begin() + static_cast<long>(sectionEnd));
    } else if (!hasValue) {
      if (keyLine < lines.size()) lines.erase(lines.begin() + static_cast<long>(keyLine));
    } else if (keyLine < lines.size()) {
      lines[keyLine] = key + "=" + value;
    } else if (sectionLine < lines.size()) {
      // After the section's last non-blank line.
      size_t at = sectionEnd;
      while (at > sectionLine + 1 && Trim(lines[at - 1]).empty()) --at;
      lines.insert(lines.begin() + static_cast<long>(at), key + "=" + value);
    } else {
      lines.push_back("[" + section + "]");
      lines.push_back(key + "=" + value);
    }

    std::ostringstream text;
    for (const std::string& line : lines) text << line << "\r\n";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
      SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
      return FALSE;
    }
    errno = 0;
    out << text.str();
    out.close();
    if (!out) {
      SetLastError(errno == ENOSPC || errno == EDQUOT ? ERROR_DISK_FULL : ERROR_ACCESS_DENIED);
      return FALSE;
    }
    return TRUE;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

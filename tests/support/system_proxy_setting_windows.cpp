// The setting is the binary value the system's settings dialog writes:
// version, change counter, flags, then the proxy list, bypass list and
// script URL, each as a byte count and its bytes, then fields this setting
// leaves at zero.
#include <windows.h>

#include <cstdint>

#include "support/system_proxy_setting.h"

namespace tovik::test {
namespace {

const wchar_t* const connections_key =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
const wchar_t* const value_name = L"DefaultConnectionSettings";

// Bits that add up: a fixed proxy with auto-detection is 1 + 2 + 8 = 11.
enum : std::uint32_t { direct = 1, fixed_proxy = 2, script = 4, auto_detect = 8 };

// Lowest byte first, whatever the compiler's layout: 0x46 becomes 46 00 00 00.
void put_number(std::vector<unsigned char>& out, std::uint32_t n) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(n >> (8 * i)));
}

// The count is in bytes, with no terminator: "abc" becomes 03 00 00 00 61 62 63, and an empty text
// just four zero bytes.
void put_text(std::vector<unsigned char>& out, const std::string& text) {
    put_number(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// The three texts are written even when empty, as each is found only by the lengths before it. An
// empty setting takes 12 + 12 + 32 = 56 bytes and has only the direct flag.
std::vector<unsigned char> encode(const SystemProxySetting& setting) {
    std::uint32_t flags = direct;
    if (!setting.proxy.empty()) flags |= fixed_proxy;
    if (!setting.script_url.empty()) flags |= script;
    if (setting.auto_detect) flags |= auto_detect;
    std::vector<unsigned char> out;
    put_number(out, 0x46);
    put_number(out, 1);
    put_number(out, flags);
    put_text(out, setting.proxy);
    put_text(out, setting.bypass);
    put_text(out, setting.script_url);
    out.resize(out.size() + 32, 0);
    return out;
}

// Creates the key if the user has none yet. The caller closes it; null means it could not be
// opened.
HKEY open_key() {
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, connections_key, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                          &key, nullptr) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

}  // namespace

ScopedSystemProxySetting::ScopedSystemProxySetting(const SystemProxySetting& setting) {
    HKEY key = open_key();
    if (key == nullptr) return;
    DWORD type = 0, size = 0;
    // Asked twice: first for the size alone, then for the bytes.
    if (::RegQueryValueExW(key, value_name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        std::vector<unsigned char> old(size);
        if (::RegQueryValueExW(key, value_name, nullptr, &type, old.data(), &size) == ERROR_SUCCESS) {
            old.resize(size);
            previous_ = std::move(old);
        }
    }
    const auto value = encode(setting);
    ::RegSetValueExW(key, value_name, 0, REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
    ::RegCloseKey(key);
}

// Objects that overlap must end in reverse order, since each puts back what it found. Without a
// previous value the entry is deleted, not left empty.
ScopedSystemProxySetting::~ScopedSystemProxySetting() {
    HKEY key = open_key();
    if (key == nullptr) return;
    if (previous_)
        ::RegSetValueExW(key, value_name, 0, REG_BINARY, previous_->data(),
                         static_cast<DWORD>(previous_->size()));
    else
        ::RegDeleteValueW(key, value_name);
    ::RegCloseKey(key);
}

}  // namespace tovik::test

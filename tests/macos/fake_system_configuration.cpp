#include "fake_system_configuration.hpp"

#include <cstring>
#include <memory>
#include <vector>

#include <CoreFoundation/CoreFoundation.h>
#include <SystemConfiguration/SystemConfiguration.h>

// Every object starts with its type, as CFGetTypeID reads it.
struct FakeObject {
    virtual ~FakeObject() = default;
    CFTypeID type = 0;
};

struct __CFString : FakeObject {
    std::string text;
    bool owned = false; // made by CFStringCreateWithCString, released by the caller
};

struct __CFBoolean : FakeObject {
    bool value = false;
};

struct __CFNumber : FakeObject {
    int value = 0;
};

struct __CFArray : FakeObject {
    std::vector<std::unique_ptr<__CFString>> items;
};

struct __CFDictionary : FakeObject {
    std::map<std::string, std::unique_ptr<FakeObject>> entries;
};

namespace {

constexpr CFTypeID string_type = 7;
constexpr CFTypeID number_type = 22;
constexpr CFTypeID dictionary_type = 18;
constexpr CFTypeID array_type = 19;
constexpr CFTypeID boolean_type = 21;

std::map<std::string, fake_system_configuration::ManagedValue> managed;

std::vector<std::string> languages;

std::optional<std::map<std::string, fake_system_configuration::Value>> proxies;
int live = 0;

const __CFString* key(const char* name)
{
    static std::map<std::string, std::unique_ptr<__CFString>> keys;
    auto& slot = keys[name];
    if (!slot) {
        slot = std::make_unique<__CFString>();
        slot->type = string_type;
        slot->text = name;
    }
    return slot.get();
}

} // namespace

namespace fake_system_configuration {

void set_proxies(std::optional<std::map<std::string, Value>> settings)
{
    proxies = std::move(settings);
}

void set_preferred_languages(std::vector<std::string> preferred)
{
    languages = std::move(preferred);
}

void set_managed_preferences(std::map<std::string, ManagedValue> values)
{
    managed = std::move(values);
}

int live_dictionaries()
{
    return live;
}

} // namespace fake_system_configuration

extern "C" {

const CFStringRef kSCPropNetProxiesHTTPEnable = key("HTTPEnable");
const CFStringRef kSCPropNetProxiesHTTPProxy = key("HTTPProxy");
const CFStringRef kSCPropNetProxiesHTTPPort = key("HTTPPort");
const CFStringRef kSCPropNetProxiesHTTPSEnable = key("HTTPSEnable");
const CFStringRef kSCPropNetProxiesHTTPSProxy = key("HTTPSProxy");
const CFStringRef kSCPropNetProxiesHTTPSPort = key("HTTPSPort");

CFTypeID CFGetTypeID(CFTypeRef cf)
{
    return static_cast<const FakeObject*>(cf)->type;
}

void CFRelease(CFTypeRef cf)
{
    // Only dictionaries and arrays are ever handed out owned.
    if (CFGetTypeID(cf) == dictionary_type) {
        --live;
        delete static_cast<const __CFDictionary*>(cf);
    } else if (CFGetTypeID(cf) == array_type) {
        --live;
        delete static_cast<const __CFArray*>(cf);
    } else if (CFGetTypeID(cf) == boolean_type) {
        --live;
        delete static_cast<const __CFBoolean*>(cf);
    } else if (CFGetTypeID(cf) == string_type && static_cast<const __CFString*>(cf)->owned) {
        --live;
        delete static_cast<const __CFString*>(cf);
    } else if (CFGetTypeID(cf) == number_type) {
        --live;
        delete static_cast<const __CFNumber*>(cf);
    }
}

CFTypeID CFStringGetTypeID(void)
{
    return string_type;
}

CFTypeID CFNumberGetTypeID(void)
{
    return number_type;
}

const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* name)
{
    const auto found = dictionary->entries.find(static_cast<const __CFString*>(name)->text);
    return found == dictionary->entries.end() ? nullptr : found->second.get();
}

// In UTF-16 code units, as CoreFoundation counts.
CFIndex CFStringGetLength(CFStringRef string)
{
    CFIndex units = 0;
    for (const unsigned char c : string->text) {
        if ((c & 0xC0) != 0x80) {
            units += (c >= 0xF0) ? 2 : 1;
        }
    }
    return units;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding)
{
    return encoding == kCFStringEncodingUTF8 ? length * 3 : length;
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex size, CFStringEncoding encoding)
{
    if (encoding != kCFStringEncodingUTF8 || static_cast<CFIndex>(string->text.size()) + 1 > size) {
        return false;
    }
    std::memcpy(buffer, string->text.c_str(), string->text.size() + 1);
    return true;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value)
{
    if (type != kCFNumberIntType) {
        return false;
    }
    *static_cast<int*>(value) = number->value;
    return true;
}

CFIndex CFArrayGetCount(CFArrayRef array)
{
    return static_cast<CFIndex>(array->items.size());
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index)
{
    return array->items.at(static_cast<std::size_t>(index)).get();
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding)
{
    auto* string = new __CFString;
    string->type = string_type;
    string->text = text;
    string->owned = true;
    ++live;
    return string;
}

CFTypeID CFBooleanGetTypeID(void)
{
    return boolean_type;
}

Boolean CFBooleanGetValue(CFBooleanRef boolean)
{
    return boolean->value;
}

Boolean CFPreferencesAppValueIsForced(CFStringRef key, CFStringRef application)
{
    return application->text == "com.vellora.tonemill.converter.installer" && managed.contains(key->text);
}

CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef)
{
    const auto found = managed.find(key->text);
    if (found == managed.end()) {
        return nullptr;
    }
    ++live;
    if (const auto* text = std::get_if<std::string>(&found->second)) {
        auto* string = new __CFString;
        string->type = string_type;
        string->text = *text;
        string->owned = true;
        return string;
    }
    if (const auto* flag = std::get_if<bool>(&found->second)) {
        auto* boolean = new __CFBoolean;
        boolean->type = boolean_type;
        boolean->value = *flag;
        return boolean;
    }
    auto* number = new __CFNumber;
    number->type = number_type;
    number->value = std::get<int>(found->second);
    return number;
}

CFArrayRef CFLocaleCopyPreferredLanguages(void)
{
    auto* array = new __CFArray;
    array->type = array_type;
    for (const auto& language : languages) {
        auto item = std::make_unique<__CFString>();
        item->type = string_type;
        item->text = language;
        array->items.push_back(std::move(item));
    }
    ++live;
    return array;
}

CFDictionaryRef SCDynamicStoreCopyProxies(SCDynamicStoreRef)
{
    if (!proxies) {
        return nullptr;
    }
    auto dictionary = std::make_unique<__CFDictionary>();
    dictionary->type = dictionary_type;
    for (const auto& [name, value] : *proxies) {
        if (const auto* text = std::get_if<std::string>(&value)) {
            auto string = std::make_unique<__CFString>();
            string->type = string_type;
            string->text = *text;
            dictionary->entries[name] = std::move(string);
        } else {
            auto number = std::make_unique<__CFNumber>();
            number->type = number_type;
            number->value = std::get<int>(value);
            dictionary->entries[name] = std::move(number);
        }
    }
    ++live;
    return dictionary.release();
}

} // extern "C"

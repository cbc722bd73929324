/*
 * Provides CoreFoundation, CFNetwork and SystemConfiguration functions inside the test program,
 * with answers chosen by the test. Setters store the answers in globals, the C functions read them
 * at each call, and the URLs asked about and scripts run are recorded for the test to read. A
 * proxy script takes several steps: an execute call makes a source, the caller adds it to the run
 * loop, and running the loop calls back with the answer. References handed to the caller are
 * counted, so a test can tell whether they were all released. The globals have no lock, so calls
 * must not overlap between threads.
 */
#include "fake_system_configuration.hpp"

#include <cstring>
#include <memory>
#include <vector>

#include <CFNetwork/CFNetwork.h>
#include <CoreFoundation/CoreFoundation.h>
#include <SystemConfiguration/SystemConfiguration.h>

// Every object starts with its type, as CFGetTypeID reads it.
struct FakeObject {
    // Virtual because arrays and dictionaries delete their contents through pointers to this base.
    virtual ~FakeObject() = default;
    // Set by hand after each creation. An object left at 0 matches no known type, and `CFRelease`
    // would never free it.
    CFTypeID type = 0;
    // The creator's own reference, so one release is enough for an object nobody retained.
    int references = 1;
};

// The Ref types of the framework headers point to structs with these names, so defining them here
// lets the functions below reach the fields without casts.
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

// Owns its items. Pointers read out of it are borrowed and end with the array.
struct __CFArray : FakeObject {
    std::vector<std::unique_ptr<FakeObject>> items;
};

struct __CFURL : FakeObject {
    std::string text;
};

// `client` goes back to the callback unchanged. `fired` lets each source answer at most once.
struct __CFRunLoopSource : FakeObject {
    CFProxyAutoConfigurationResultCallback callback = nullptr;
    void* client = nullptr;
    bool fired = false;
};

// Not a FakeObject, so it must not be passed to `CFGetTypeID`, `CFRetain` or `CFRelease`. The
// sources are plain pointers that the loop does not own.
struct __CFRunLoop {
    std::vector<__CFRunLoopSource*> sources;
    bool stopped = false;
};

// Empty because only its address is used, to give the callback an error that is not null.
struct __CFError {};

struct __CFDictionary : FakeObject {
    std::map<std::string, std::unique_ptr<FakeObject>> entries;
};

namespace {

// What the code here needs from these values is that they differ from one another and from 0, the
// type of an object not yet set up.
constexpr CFTypeID string_type = 7;
constexpr CFTypeID number_type = 22;
constexpr CFTypeID dictionary_type = 18;
constexpr CFTypeID array_type = 19;
constexpr CFTypeID boolean_type = 21;
constexpr CFTypeID url_type = 29;
constexpr CFTypeID source_type = 46;

std::vector<fake_system_configuration::Proxy> url_proxies;
// Empty means that the script never answers, and running the loop then reports a timeout.
std::optional<std::vector<fake_system_configuration::Proxy>> script_answer;
bool script_fails = false;
std::vector<std::string> scripts;
std::vector<std::string> asked;
__CFRunLoop run_loop;

std::map<std::string, fake_system_configuration::ManagedValue> managed;

std::vector<std::string> languages;

// Empty means that the system has no settings to give, and the caller gets null; an empty map
// gives an empty dictionary instead.
std::optional<std::map<std::string, fake_system_configuration::Value>> proxies;
int live = 0;

const __CFString* key(const char* name)
{
    // One object for each name, kept until the program ends, so the pointers stay valid as more
    // names are added. The map is local so that it is created by the first call, which comes from
    // the constants initialised at start-up further down.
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

// The parameter hides the global of the same name; what is set here is the answer for a single
// URL, not the system settings. The record of asked URLs starts afresh, so set the answer before
// the calls to be examined.
void set_url_proxies(std::vector<Proxy> proxies)
{
    url_proxies = std::move(proxies);
    asked.clear();
}

// `fails` has an effect only together with an answer, since without one the loop never calls back.
// To make a script fail, pass a list, which may be empty, and true.
void set_script_answer(std::optional<std::vector<Proxy>> answer, bool fails)
{
    script_answer = std::move(answer);
    script_fails = fails;
    scripts.clear();
}

std::vector<std::string> scripts_run()
{
    return scripts;
}

std::vector<std::string> urls_asked()
{
    return asked;
}

// Counts owned references of all the kinds handed out here, not just dictionaries, and each
// `CFRetain` adds one. It returns to its earlier value once the caller has released everything it
// owns.
int live_dictionaries()
{
    return live;
}

} // namespace fake_system_configuration

namespace {

std::unique_ptr<__CFString> make_string(const std::string& text)
{
    // `owned` stays false: the string belongs to the container it is put into, which deletes it,
    // and it is not counted as live.
    auto string = std::make_unique<__CFString>();
    string->type = string_type;
    string->text = text;
    return string;
}

// A proxy list as CFNetwork hands it out, owned by the caller.
__CFArray* make_proxy_list(const std::vector<fake_system_configuration::Proxy>& proxies)
{
    auto* array = new __CFArray;
    array->type = array_type;
    for (const auto& proxy : proxies) {
        auto entry = std::make_unique<__CFDictionary>();
        entry->type = dictionary_type;
        entry->entries["kCFProxyTypeKey"] = make_string(proxy.type);
        // An empty host or a port of 0 leaves the key out altogether, so the caller's lookup gives
        // null and not an empty value.
        if (!proxy.host.empty()) {
            entry->entries["kCFProxyHostNameKey"] = make_string(proxy.host);
        }
        if (proxy.port != 0) {
            auto number = std::make_unique<__CFNumber>();
            number->type = number_type;
            number->value = proxy.port;
            entry->entries["kCFProxyPortNumberKey"] = std::move(number);
        }
        // The type decides the form of the script: an address is given as a CFURL, the source text
        // as a string.
        if (proxy.type == "kCFProxyTypeAutoConfigurationURL") {
            auto url = std::make_unique<__CFURL>();
            url->type = url_type;
            url->text = proxy.script;
            entry->entries["kCFProxyAutoConfigurationURLKey"] = std::move(url);
        } else if (proxy.type == "kCFProxyTypeAutoConfigurationJavaScript") {
            entry->entries["kCFProxyAutoConfigurationJavaScriptKey"] = make_string(proxy.script);
        }
        array->items.push_back(std::move(entry));
    }
    // Counts once for the whole list, as its entries are deleted along with it.
    ++live;
    return array;
}

CFRunLoopSourceRef make_source(CFProxyAutoConfigurationResultCallback callback, CFStreamClientContext* context)
{
    auto* source = new __CFRunLoopSource;
    source->type = source_type;
    source->callback = callback;
    // Only the `info` pointer is kept from the context, so what it points to must live until the
    // callback has run.
    source->client = context->info;
    ++live;
    return source;
}

} // namespace

extern "C" {

// Dictionaries are searched by the text of the key, so the names a test passes to `set_proxies`
// must be these texts, such as "HTTPEnable". The proxy list keys use their own names as text, the
// same ones `make_proxy_list` writes.
const CFStringRef kSCPropNetProxiesHTTPEnable = key("HTTPEnable");
const CFStringRef kSCPropNetProxiesHTTPProxy = key("HTTPProxy");
const CFStringRef kSCPropNetProxiesHTTPPort = key("HTTPPort");
const CFStringRef kSCPropNetProxiesHTTPSEnable = key("HTTPSEnable");
const CFStringRef kSCPropNetProxiesHTTPSProxy = key("HTTPSProxy");
const CFStringRef kSCPropNetProxiesHTTPSPort = key("HTTPSPort");
const CFStringRef kSCPropNetProxiesProxyAutoConfigEnable = key("ProxyAutoConfigEnable");
const CFStringRef kSCPropNetProxiesProxyAutoDiscoveryEnable = key("ProxyAutoDiscoveryEnable");
const CFStringRef kCFProxyTypeKey = key("kCFProxyTypeKey");
const CFStringRef kCFProxyHostNameKey = key("kCFProxyHostNameKey");
const CFStringRef kCFProxyPortNumberKey = key("kCFProxyPortNumberKey");
const CFStringRef kCFProxyAutoConfigurationURLKey = key("kCFProxyAutoConfigurationURLKey");
const CFStringRef kCFProxyAutoConfigurationJavaScriptKey = key("kCFProxyAutoConfigurationJavaScriptKey");
const CFStringRef kCFProxyTypeNone = key("kCFProxyTypeNone");
const CFStringRef kCFProxyTypeHTTP = key("kCFProxyTypeHTTP");
const CFStringRef kCFProxyTypeHTTPS = key("kCFProxyTypeHTTPS");
const CFStringRef kCFProxyTypeSOCKS = key("kCFProxyTypeSOCKS");
const CFStringRef kCFProxyTypeAutoConfigurationURL = key("kCFProxyTypeAutoConfigurationURL");
const CFStringRef kCFProxyTypeAutoConfigurationJavaScript = key("kCFProxyTypeAutoConfigurationJavaScript");

CFTypeID CFGetTypeID(CFTypeRef cf)
{
    // The cast from void relies on the FakeObject part lying at the start of each object, so the
    // structs above should keep it as their first and only base.
    return static_cast<const FakeObject*>(cf)->type;
}

CFTypeRef CFRetain(CFTypeRef cf)
{
    ++const_cast<FakeObject*>(static_cast<const FakeObject*>(cf))->references;
    // A retained reference needs a release of its own, so it counts as one more.
    ++live;
    return cf;
}

Boolean CFEqual(CFTypeRef one, CFTypeRef other)
{
    // Strings are equal when their texts are; anything else is equal only to itself.
    if (CFGetTypeID(one) == string_type && CFGetTypeID(other) == string_type) {
        return static_cast<const __CFString*>(one)->text == static_cast<const __CFString*>(other)->text;
    }
    return one == other;
}

void CFRelease(CFTypeRef cf)
{
    // A new string has one reference and counts 1. A retain makes both 2, the first release brings
    // both back to 1 and returns here, and the second reaches 0 and deletes it. The branches below
    // are needed because a void pointer cannot be deleted without its real type.
    if (--const_cast<FakeObject*>(static_cast<const FakeObject*>(cf))->references > 0) {
        --live;
        return;
    }
    // Objects handed out owned go; the static keys stay.
    if (CFGetTypeID(cf) == url_type) {
        --live;
        delete static_cast<const __CFURL*>(cf);
    } else if (CFGetTypeID(cf) == source_type) {
        --live;
        delete static_cast<const __CFRunLoopSource*>(cf);
    } else if (CFGetTypeID(cf) == dictionary_type) {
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
    // Gives a borrowed pointer, valid as long as the dictionary, or null for a name that is not
    // there. The caller must retain a value it wants to keep longer.
    const auto found = dictionary->entries.find(static_cast<const __CFString*>(name)->text);
    return found == dictionary->entries.end() ? nullptr : found->second.get();
}

// In UTF-16 code units, as CoreFoundation counts.
CFIndex CFStringGetLength(CFStringRef string)
{
    CFIndex units = 0;
    for (const unsigned char c : string->text) {
        // Bytes of the form 10xxxxxx continue a character and are skipped. A character of four
        // bytes starts at 0xF0 or above and takes a surrogate pair, so "é" counts 1 and an emoji
        // such as U+1F600 counts 2.
        if ((c & 0xC0) != 0x80) {
            units += (c >= 0xF0) ? 2 : 1;
        }
    }
    return units;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding)
{
    // Three bytes for each unit are enough: one unit needs at most three in UTF-8, and a pair
    // needs four where six are allowed. The terminating zero is not included, so the caller adds
    // one.
    return encoding == kCFStringEncodingUTF8 ? length * 3 : length;
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex size, CFStringEncoding encoding)
{
    // The zero at the end needs room as well, so "abc" takes a buffer of 4. On failure the buffer
    // is left untouched.
    if (encoding != kCFStringEncodingUTF8 || static_cast<CFIndex>(string->text.size()) + 1 > size) {
        return false;
    }
    std::memcpy(buffer, string->text.c_str(), string->text.size() + 1);
    return true;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value)
{
    // Only int is supported; for another type the caller's variable keeps its old value.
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
    // `at` throws for an index outside the array, and a negative index becomes a huge one and
    // throws too.
    return array->items.at(static_cast<std::size_t>(index)).get();
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding)
{
    auto* string = new __CFString;
    string->type = string_type;
    string->text = text;
    // Marks the string as the caller's, which is what makes `CFRelease` delete it.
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
    // Forced only for this application and a key the test has set, whereas
    // `CFPreferencesCopyAppValue` looks at the key alone.
    return application->text == "com.vellora.tonemill.converter.installer" && managed.contains(key->text);
}

CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef)
{
    const auto found = managed.find(key->text);
    if (found == managed.end()) {
        return nullptr;
    }
    // Counted once here for the three branches below, each of which returns one new object; the
    // null above is not counted.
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
    // The strings belong to the array and go with it. With no languages set the caller gets an
    // empty array, not null.
    for (const auto& language : languages) {
        auto item = std::make_unique<__CFString>();
        item->type = string_type;
        item->text = language;
        array->items.push_back(std::move(item));
    }
    ++live;
    return array;
}

CFURLRef CFURLCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex length, CFStringEncoding, CFURLRef)
{
    auto* url = new __CFURL;
    url->type = url_type;
    // The length is given, so the bytes need no terminating zero.
    url->text.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    ++live;
    return url;
}

CFDictionaryRef CFNetworkCopySystemProxySettings(void)
{
    // Both ways of asking for the system settings give the same answer, each time as a new
    // dictionary that the caller releases.
    return SCDynamicStoreCopyProxies(nullptr);
}

CFArrayRef CFNetworkCopyProxiesForURL(CFURLRef url, CFDictionaryRef)
{
    // The URL is only recorded; the answer is the same list for each URL, and the settings passed
    // in are ignored.
    asked.push_back(url->text);
    return make_proxy_list(url_proxies);
}

CFRunLoopSourceRef CFNetworkExecuteProxyAutoConfigurationURL(CFURLRef script, CFURLRef target,
                                                             CFProxyAutoConfigurationResultCallback callback,
                                                             CFStreamClientContext* context)
{
    // The prefix "url" or "script" tells a test which of the two execute functions was called.
    // Nothing is run yet; the answer comes from `CFRunLoopRunInMode`.
    scripts.push_back("url " + script->text + " for " + target->text);
    return make_source(callback, context);
}

CFRunLoopSourceRef CFNetworkExecuteProxyAutoConfigurationScript(CFStringRef script, CFURLRef target,
                                                                CFProxyAutoConfigurationResultCallback callback,
                                                                CFStreamClientContext* context)
{
    scripts.push_back("script " + script->text + " for " + target->text);
    return make_source(callback, context);
}

CFRunLoopRef CFRunLoopGetCurrent(void)
{
    return &run_loop;
}

void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef)
{
    // No reference is taken, so a source has to be removed before its last release, or the loop
    // keeps a pointer to a deleted object.
    loop->sources.push_back(source);
}

void CFRunLoopRemoveSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef)
{
    std::erase(loop->sources, source);
}

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef)
{
}

void CFRunLoopStop(CFRunLoopRef loop)
{
    loop->stopped = true;
}

// The script answers at once, or the whole time passes without an answer.
CFRunLoopRunResult CFRunLoopRunInMode(CFStringRef, CFTimeInterval, Boolean)
{
    if (run_loop.sources.empty()) {
        return kCFRunLoopRunFinished;
    }
    for (auto* source : run_loop.sources) {
        if (source->fired || !script_answer) {
            continue;
        }
        source->fired = true;
        // Cleared just before the callback, so the result below tells whether this callback
        // stopped the loop.
        run_loop.stopped = false;
        static __CFError error;
        // A failing script still hands over a list, an empty one, along with the error.
        auto* answer = make_proxy_list(script_fails ? std::vector<fake_system_configuration::Proxy>{} : *script_answer);
        source->callback(source->client, answer, script_fails ? &error : nullptr);
        // The list lives only as long as the callback, which must retain it to keep it.
        CFRelease(answer);
        // Returns after one source, as the callback may have removed sources from the list this
        // loop is walking.
        return run_loop.stopped ? kCFRunLoopRunStopped : kCFRunLoopRunHandledSource;
    }
    // Reported at once without waiting, so tests of a silent script take no time.
    return kCFRunLoopRunTimedOut;
}

CFDictionaryRef SCDynamicStoreCopyProxies(SCDynamicStoreRef)
{
    // Null is not counted as live, as there is nothing to release.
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
    // Ownership leaves the smart pointer here and passes to the caller, whose `CFRelease` deletes
    // the dictionary together with its values.
    return dictionary.release();
}

} // extern "C"

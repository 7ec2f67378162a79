/*
 * Implements WmiNamespace over a connection to this machine's WMI. connectLocalWmi creates the
 * locator in-process, connects to the named namespace, sets the proxy's call security and hands
 * the services interface to a LocalNamespace that owns it. LocalNamespace lists instances one at a
 * time with a bounded wait, reads string properties through textOf, and deletes or looks up
 * instances by relative path. Each failing HRESULT comes back in a WmiAnswer, while an absent
 * namespace, class or instance maps to an answer the caller can tell apart from a failure.
 */
#include "platform/wmi/WmiNamespace.h"

#include "base/DynamicFunctions.h"
#include "platform/com/ComObjects.h"

#include <wbemcli.h>

namespace {

// CLSID_WbemLocator.
constexpr GUID kWbemLocatorClass = {0x4590f811, 0x1d3a, 0x11d0, {0x89, 0x1f, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};
// These codes are compared against returned HRESULTs to tell a missing namespace, class or
// instance apart from other failures.
constexpr long kInvalidNamespace = static_cast<long>(0x8004100E);
constexpr long kInvalidClass = static_cast<long>(0x80041010);
constexpr long kNotFound = static_cast<long>(0x80041002);
// How long one step of an enumeration may take.
constexpr long kNextTimeoutMilliseconds = 30000;

// Answers empty when Get fails or the value is not a non-null BSTR, so null, numeric and array
// properties all read as empty.
std::wstring textOf(IWbemClassObject* object, const wchar_t* name)
{
    Variant value;
    if (FAILED(object->Get(name, 0, value.get(), nullptr, nullptr)) || value.value().vt != VT_BSTR ||
        value.value().bstrVal == nullptr)
        return std::wstring();
    const BSTR text = value.value().bstrVal;
    const size_t length = SysStringLen(text);
    // SysStringLen keeps embedded NULs; a text of 2,000,000 units keeps only its first 1,048,576
    // (kMaxWmiText).
    return std::wstring(text, length < kMaxWmiText ? length : kMaxWmiText);
}

class LocalNamespace : public WmiNamespace {
public:
    explicit LocalNamespace(ComRef<IWbemServices> services) : services_(std::move(services)) {}

    WmiAnswer instances(const std::wstring& className, const std::vector<std::wstring>& properties,
                        std::vector<WmiObject>& out) override
    {
        const Bstr name(className);
        ComRef<IEnumWbemClassObject> items;
        HRESULT hr = services_->CreateInstanceEnum(name.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                                   nullptr, items.put());
        // A class that does not exist answers Ok and leaves `out` as it was.
        if (hr == kInvalidClass) return WmiAnswer();
        if (FAILED(hr)) return WmiAnswer::failed(hr);
        // The cap counts every entry in `out`, including any the caller put there before this
        // call.
        while (out.size() < kMaxWmiInstances) {
            ComRef<IWbemClassObject> object;
            ULONG returned = 0;
            hr = items->Next(kNextTimeoutMilliseconds, 1, object.put(), &returned);
            if (FAILED(hr)) return WmiAnswer::failed(hr);
            // A timeout is a success code that FAILED lets through, so it is tested separately; a
            // stalled provider then ends the listing after 30 seconds with what was read kept.
            if (hr == static_cast<HRESULT>(WBEM_S_TIMEDOUT)) return WmiAnswer::failed(hr);
            // A successful Next that returns no object marks the end of the enumeration.
            if (returned == 0) break;
            WmiObject item;
            item.path = textOf(object.get(), L"__RELPATH");
            for (const std::wstring& property : properties)
                item.properties.emplace_back(property, textOf(object.get(), property.c_str()));
            out.push_back(std::move(item));
        }
        return WmiAnswer();
    }

    WmiAnswer remove(const std::wstring& path) override
    {
        const Bstr name(path);
        const HRESULT hr = services_->DeleteInstance(name.get(), 0, nullptr, nullptr);
        if (SUCCEEDED(hr) || hr == kNotFound) return WmiAnswer();
        return WmiAnswer::failed(hr);
    }

    WmiAnswer present(const std::wstring& path, bool& there) override
    {
        const Bstr name(path);
        ComRef<IWbemClassObject> object;
        const HRESULT hr = services_->GetObject(name.get(), 0, nullptr, object.put(), nullptr);
        // Set before the answer is chosen, so any failure, not-found included, leaves `there`
        // false.
        there = SUCCEEDED(hr);
        if (SUCCEEDED(hr) || hr == kNotFound) return WmiAnswer();
        return WmiAnswer::failed(hr);
    }

private:
    ComRef<IWbemServices> services_;
};

}  // namespace

std::unique_ptr<WmiNamespace> connectLocalWmi(const std::wstring& name, WmiAnswer& answer)
{
    ComRef<IWbemLocator> locator;
    HRESULT hr = dyn::CoCreateInstance(kWbemLocatorClass, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IWbemLocator),
                                       locator.putVoid());
    if (FAILED(hr)) {
        answer = WmiAnswer::failed(hr);
        return nullptr;
    }
    const Bstr resource(name);
    ComRef<IWbemServices> services;
    hr = locator->ConnectServer(resource.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.put());
    // Tested before FAILED because this code is itself a failure that must come back as
    // NoNamespace rather than Failed.
    if (hr == kInvalidNamespace) {
        answer = {WmiAnswer::Kind::NoNamespace, hr};
        return nullptr;
    }
    if (FAILED(hr)) {
        answer = WmiAnswer::failed(hr);
        return nullptr;
    }
    // Calls made as this process (the administrator), as the service asks.
    static_cast<void>(CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                        RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE));
    answer = WmiAnswer();
    return std::make_unique<LocalNamespace>(std::move(services));
}

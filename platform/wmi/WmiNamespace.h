#pragma once
// A namespace of the running Windows' management instrumentation (WMI):
// listing the instances of a class with some of their string properties,
// deleting an instance and telling whether one is still there. The system's
// codes stay in here as numbers the caller only names in a record.
//
// WmiNamespace is an interface so that the scan that uses it can be tried
// on a namespace of a test's own making (a system without event consumers
// to plant, such as Wine, offers none).
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct WmiAnswer {
    enum class Kind {
        Ok,
        NoNamespace,  // the namespace does not exist on this machine
        Failed,
    };
    Kind kind = Kind::Ok;
    long code = 0;  // the HRESULT of the call that failed; 0 when none
    bool ok() const { return kind == Kind::Ok; }
    static WmiAnswer failed(long code) { return {Kind::Failed, code}; }
};

// One instance: its relative object path (__RELPATH) and the properties
// asked for, in the order asked (a property that is null or no string
// reads as empty).
struct WmiObject {
    std::wstring path;
    std::vector<std::pair<std::wstring, std::wstring>> properties;
    std::wstring property(const std::wstring& name) const
    {
        for (const auto& p : properties)
            if (p.first == name) return p.second;
        return std::wstring();
    }
};

class WmiNamespace {
public:
    virtual ~WmiNamespace() = default;
    // Every instance of `className` (none when the class does not exist),
    // at most kMaxWmiInstances; `out` holds what was read before a failure.
    virtual WmiAnswer instances(const std::wstring& className, const std::vector<std::wstring>& properties,
                                std::vector<WmiObject>& out) = 0;
    // Deletes the instance at the relative object path `path`; an instance
    // that is not there counts as deleted.
    virtual WmiAnswer remove(const std::wstring& path) = 0;
    // Whether the instance at `path` is there (read back from the service).
    virtual WmiAnswer present(const std::wstring& path, bool& there) = 0;
};

constexpr size_t kMaxWmiInstances = 100000;
// The longest property text kept (longer texts are cut there).
constexpr size_t kMaxWmiText = 1 << 20;

// Connects to the namespace `name` ("root\subscription") of this machine.
// Null, with the answer, when it cannot (NoNamespace: it does not exist).
using WmiConnector = std::unique_ptr<WmiNamespace> (*)(const std::wstring& name, WmiAnswer& answer);
std::unique_ptr<WmiNamespace> connectLocalWmi(const std::wstring& name, WmiAnswer& answer);

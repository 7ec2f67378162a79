#pragma once
// What loading, unloading or saving a hive answered: the operation tried,
// the hive's mount name, and the system's error (0 on success), to name
// the failure in a record.
#include <string>
#include <utility>

class [[nodiscard]] HiveMountResult {
public:
    enum class Operation { Load, Unload, Save };

    HiveMountResult() = default;
    HiveMountResult(Operation operation, std::wstring name, long error)
        : operation_(operation), name_(std::move(name)), error_(error)
    {
    }

    bool ok() const { return error_ == 0; }
    bool failed() const { return error_ != 0; }
    // The system's error; 0 on success.
    long code() const { return error_; }
    Operation operation() const { return operation_; }
    // The mount name below \Registry\User or \Registry\Machine.
    const std::wstring& name() const { return name_; }
    // "load", "unload" or "save".
    const wchar_t* attempted() const
    {
        switch (operation_) {
        case Operation::Load: return L"load";
        case Operation::Unload: return L"unload";
        case Operation::Save: return L"save";
        }
        return L"";
    }

private:
    Operation operation_ = Operation::Load;
    std::wstring name_;
    long error_ = 0;
};

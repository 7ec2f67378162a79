#pragma once
// What a call of the security services (tokens, descriptors, the
// cryptographic provider) answered: what was attempted, and the system's
// error (0 on success), to name the failure in a record.
class [[nodiscard]] SecurityResult {
public:
    SecurityResult() = default;
    SecurityResult(const wchar_t* attempted, unsigned long error) : attempted_(attempted), error_(error) {}

    bool ok() const { return error_ == 0; }
    bool failed() const { return error_ != 0; }
    unsigned long code() const { return error_; }
    // What was attempted, as a phrase ("get random bytes").
    const wchar_t* attempted() const { return attempted_; }

private:
    const wchar_t* attempted_ = L"";
    unsigned long error_ = 0;
};

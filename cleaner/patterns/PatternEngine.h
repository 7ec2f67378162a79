#pragma once
// One regular expression on PCRE2's 16-bit library (wchar_t text as is),
// compiled once and JIT-compiled where the machine allows it, matched with a
// bounded effort.
//
// A compiled pattern is never changed by matching it: every match runs with
// the caller's PatternMatcher, which holds the match context (a match limit
// of kPatternMatchLimit engine steps, the interpreter's depth and heap limits
// and a JIT stack of up to kPatternJitStackBytes) and the match data. A
// match that reaches any of the limits (or runs out of memory) does not
// throw and does not crash: it answers `GaveUp` with the engine's message,
// and the caller decides what that means.
//
// The patterns handed to this class are written in PCRE2 syntax. The
// caseless flag folds ASCII letters only (no UTF, no UCP), which is what a
// case-insensitive ECMAScript expression does for patterns whose letters are
// all ASCII.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// Engine steps one match may take. The content patterns take at most one
// step per character (measured over texts built from their own words), so
// every text of up to 4 Mi characters (8 MiB) is decided, and a longer text
// that keeps the engine busy gives up instead of taking seconds.
constexpr uint32_t kPatternMatchLimit = 4 * 1024 * 1024;
// The largest JIT stack a match may grow.
constexpr size_t kPatternJitStackBytes = 1024 * 1024;
// Groups reported per match: the whole match and up to seven capture groups.
constexpr size_t kPatternMaxGroups = 8;

// What one caller's matches run with: the match context with the effort
// limits, the JIT stack and one block of match data that every match reuses.
// It serves one match at a time (the cleaner is single-threaded); the
// cleaner's scans share the one their context holds. Whatever could not be
// allocated makes every match answer GaveUp.
class PatternMatcher {
public:
    PatternMatcher();
    ~PatternMatcher();
    PatternMatcher(const PatternMatcher&) = delete;
    PatternMatcher& operator=(const PatternMatcher&) = delete;

private:
    friend class CompiledPattern;
    void* context_ = nullptr;    // pcre2_match_context_16*
    void* jitStack_ = nullptr;   // pcre2_jit_stack_16*
    void* matchData_ = nullptr;  // pcre2_match_data_16*, kPatternMaxGroups pairs
};

class CompiledPattern {
public:
    enum class Anchoring {
        WholeText,  // anchored at the start at compile time; the source ends in \z itself
        Search      // any start position
    };

    enum class Outcome { Match, NoMatch, GaveUp };

    struct Span {
        size_t start = 0;
        size_t length = 0;
        bool set = false;  // false for a group that took no part in the match
    };

    struct Result {
        Outcome outcome = Outcome::NoMatch;
        // For a Match: group 0 (the whole match) and the capture groups, as
        // far as kPatternMaxGroups reaches; the rest stay unset.
        std::array<Span, kPatternMaxGroups> groups;
        // For GaveUp: the engine's message (for example "match limit exceeded").
        std::wstring reason;
    };

    // Compiles `source` with the caseless flag (and compile-time anchoring
    // for WholeText). A source that does not compile leaves the object
    // unusable: every find answers GaveUp with the compiler's message.
    CompiledPattern(const wchar_t* source, Anchoring anchoring);
    ~CompiledPattern();
    CompiledPattern(const CompiledPattern&) = delete;
    CompiledPattern& operator=(const CompiledPattern&) = delete;
    CompiledPattern(CompiledPattern&& other) noexcept;
    CompiledPattern& operator=(CompiledPattern&& other) = delete;

    bool compiled() const { return code_ != nullptr; }
    // True when the JIT compiler accepted the pattern (the interpreter runs otherwise).
    bool jitCompiled() const { return jit_; }

    // Looks for a match in text[0, length) starting at `offset` (a
    // WholeText pattern only at `offset`), with `matcher`'s limits and match
    // data; the pattern itself does not change. Never throws.
    Result find(PatternMatcher& matcher, const wchar_t* text, size_t length, size_t offset = 0) const;
    Result find(PatternMatcher& matcher, const std::wstring& text, size_t offset = 0) const
    {
        return find(matcher, text.data(), text.size(), offset);
    }

private:
    void* code_ = nullptr;       // pcre2_code_16*
    bool jit_ = false;
    std::wstring compileError_;
};

/*
 * Wraps PCRE2's 16-bit library so wchar_t text is matched without conversion. PatternMatcher
 * creates one match context carrying the match, depth and heap limits and a JIT stack, plus one
 * block of match data that every match reuses. CompiledPattern compiles a source caselessly, adds
 * JIT code when it can, and find runs it with a matcher's context and data. A compile failure, a
 * missing allocation or any negative engine return becomes GaveUp with the engine's message. A
 * NOMATCH return stays NoMatch.
 */
#include "cleaner/patterns/PatternEngine.h"

#include <pcre2.h>

#include <cwchar>

static_assert(sizeof(wchar_t) == sizeof(PCRE2_UCHAR), "wide text is handed to PCRE2 as is");

namespace {

std::wstring engineMessage(int code)
{
    PCRE2_UCHAR buffer[256];
    // The buffer size is given in code units; n is the message length without its terminator, and
    // negative for an unknown code.
    int n = pcre2_get_error_message(code, buffer, sizeof(buffer) / sizeof(buffer[0]));
    if (n < 0) return L"engine error " + std::to_wstring(code);
    return std::wstring(reinterpret_cast<const wchar_t*>(buffer), static_cast<size_t>(n));
}

}  // namespace

PatternMatcher::PatternMatcher()
{
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    // Every member then stays null, and each find answers GaveUp with the no-memory message.
    if (!context) return;
    context_ = context;
    pcre2_set_match_limit(context, kPatternMatchLimit);
    // The interpreter runs only where JIT code could not be made; these
    // keep it bounded too (backtracking depth and its frame heap in KiB).
    pcre2_set_depth_limit(context, kPatternMatchLimit);
    // The heap limit is in KiB, so 64 * 1024 allows 64 MiB of backtracking frames.
    pcre2_set_heap_limit(context, 64 * 1024);
    // The stack starts at 32 KiB and grows up to kPatternJitStackBytes; when creation fails, none
    // is assigned.
    pcre2_jit_stack* jitStack = pcre2_jit_stack_create(32 * 1024, kPatternJitStackBytes, nullptr);
    jitStack_ = jitStack;
    if (jitStack) pcre2_jit_stack_assign(context, nullptr, jitStack);
    // Null when out of memory; every find then answers GaveUp.
    matchData_ = pcre2_match_data_create(kPatternMaxGroups, nullptr);
}

PatternMatcher::~PatternMatcher()
{
    if (matchData_) pcre2_match_data_free(static_cast<pcre2_match_data*>(matchData_));
    if (jitStack_) pcre2_jit_stack_free(static_cast<pcre2_jit_stack*>(jitStack_));
    if (context_) pcre2_match_context_free(static_cast<pcre2_match_context*>(context_));
}

CompiledPattern::CompiledPattern(const wchar_t* source, Anchoring anchoring)
{
    // Without UTF the subject is read as raw code units, so no text is refused for invalid UTF-16.
    uint32_t options = PCRE2_CASELESS | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP;
    // Compile-time anchoring ties a WholeText match to the start offset; the source's own \z ties
    // its end.
    if (anchoring == Anchoring::WholeText) options |= PCRE2_ANCHORED;
    int error = 0;
    PCRE2_SIZE errorOffset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED, options, &error,
                                     &errorOffset, nullptr);
    if (!code) {
        compileError_ = L"pattern does not compile: " + engineMessage(error) + L" at offset " +
                        std::to_wstring(errorOffset);
        return;
    }
    code_ = code;
    // Without JIT code pcre2_match runs the interpreter under the same limits.
    jit_ = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
}

CompiledPattern::~CompiledPattern()
{
    if (code_) pcre2_code_free(static_cast<pcre2_code*>(code_));
}

CompiledPattern::CompiledPattern(CompiledPattern&& other) noexcept
    : code_(other.code_), jit_(other.jit_), compileError_(std::move(other.compileError_))
{
    // Clearing the source means only one object frees the compiled code.
    other.code_ = nullptr;
    other.jit_ = false;
}

CompiledPattern::Result CompiledPattern::find(PatternMatcher& matcher, const wchar_t* text, size_t length,
                                              size_t offset) const
{
    Result result;
    if (!code_) {
        result.outcome = Outcome::GaveUp;
        result.reason = compileError_;
        return result;
    }
    pcre2_code* code = static_cast<pcre2_code*>(code_);
    pcre2_match_data* data = static_cast<pcre2_match_data*>(matcher.matchData_);
    pcre2_match_context* context = static_cast<pcre2_match_context*>(matcher.context_);
    if (!data || !context) {
        result.outcome = Outcome::GaveUp;
        result.reason = engineMessage(PCRE2_ERROR_NOMEMORY);
        return result;
    }
    static const wchar_t empty[1] = {0};
    // A null text is matched as empty, with length 0 and a valid pointer.
    PCRE2_SPTR subject = reinterpret_cast<PCRE2_SPTR>(text ? text : empty);
    int rc = pcre2_match(code, subject, text ? length : 0, offset, 0, data, context);
    if (rc == PCRE2_ERROR_NOMATCH) return result;
    if (rc < 0) {
        // Match, depth, heap and JIT stack limits, no memory, or any other
        // engine failure: the engine gave up on this text.
        result.outcome = Outcome::GaveUp;
        result.reason = engineMessage(rc);
        return result;
    }
    result.outcome = Outcome::Match;
    uint32_t pairs = pcre2_get_ovector_count(data);
    // The match data holds kPatternMaxGroups pairs, so this keeps the copy inside groups.
    if (pairs > kPatternMaxGroups) pairs = kPatternMaxGroups;
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    for (uint32_t i = 0; i < pairs; ++i) {
        PCRE2_SIZE start = ovector[2 * i];
        PCRE2_SIZE end = ovector[2 * i + 1];
        // Unset groups keep set false rather than getting bogus spans.
        if (start == PCRE2_UNSET || end < start) continue;
        result.groups[i].start = start;
        result.groups[i].length = end - start;
        result.groups[i].set = true;
    }
    return result;
}

// A key tree read for the undo journal and written back: classes, values
// (embedded NULs, odd lengths), subkeys, links as links and every key's
// owner and access list come back as they were.
#include "support/RegistryScratch.h"

#include "cleaner/undo/KeySnapshot.h"
#include "platform/registry/KeySecurity.h"
#include "platform/registry/KeySecurityEvents.h"

#include <doctest/doctest.h>

namespace {

// Opens the key itself rather than any link target, with the fixed access mask combined with the
// view, and snapshots it under the last element of its path, so root/tree is read as "tree".
UndoKeyNode snapshotOf(const std::wstring& path, uint32_t view)
{
    NativeRegistryEx key;
    REQUIRE(key.open(nullptr, path, 0x20019 | view, openLinkItself).ok());
    UndoKeyNode node;
    REQUIRE(readKeySnapshot(key, path.substr(path.rfind(L'\\') + 1), nullptr, node));
    return node;
}

}  // namespace

TEST_CASE("a key tree deleted and written back from its snapshot is the same tree")
{
    // Each round runs in both registry views; CAPTURE shows which one failed.
    for (const uint32_t view : {scratch::view64, scratch::view32}) {
        CAPTURE(view);
        scratch::Key root(view);
        const std::wstring tree = root / L"tree";
        raw::Key made;
        REQUIRE(raw::open(made, nullptr, tree, raw::allAccess | view, true) >= 0);
        // The values cover a name with an embedded NUL, three units long, the default value with
        // an empty name, and odd-length data two levels down, which also creates sub\deep.
        root.set(L"tree", scratch::W(L"a\0b"), 3, scratch::bytes({1, 2, 3}));
        root.set(L"tree", L"", 1, raw::sz(L"default"));
        root.set(L"tree\\sub\\deep", L"odd", 7, scratch::bytes({0x41, 0, 0x42}));
        {
            // A link key is made below tree with its SymbolicLinkValue naming another scratch
            // path; the snapshot must keep it as a link.
            raw::Key link;
            REQUIRE(raw::open(link, nullptr, tree + L"\\link", raw::allAccess | raw::keyCreateLink | view, true, 0,
                              raw::createLinkOption) >= 0);
            raw::Bytes target = raw::utf16(root / L"elsewhere");
            const std::wstring linkValue = L"SymbolicLinkValue";
            UNICODE_STRING name = raw::counted(linkValue);
            REQUIRE(ZwSetValueKey(link.handle, &name, 0, 6, target.data(), static_cast<ULONG>(target.size())) >= 0);
        }
        REQUIRE(raw::setSddl(tree + L"\\sub", L"O:BAD:P(A;CI;KA;;;BA)(A;CI;KR;;;SY)", view) >= 0);

        const UndoKeyNode before = snapshotOf(tree, view);
        // tree has two children here, link and sub.
        CHECK(before.children.size() == 2);
        // The whole tree is deleted so the write starts from nothing and must recreate every key,
        // value, link and access list itself.
        REQUIRE(raw::deleteTree(tree, view) >= 0);
        REQUIRE_FALSE(root.has(L"tree"));

        std::wstring failedAt;
        REQUIRE(writeKeySnapshot(tree, view, before, failedAt));
        const UndoKeyNode after = snapshotOf(tree, view);
        CHECK(after.values.size() == before.values.size());
        CHECK(after == before);
        // The access list set on sub must come back as the same text.
        CHECK(raw::sddlOf(tree + L"\\sub", view) == L"O:BAD:P(A;CI;KA;;;BA)(A;CI;KR;;;SY)");
    }
}

TEST_CASE("a subkey locked by the threat is read whole, taken over once, and written back with its lock")
{
    scratch::Key root(scratch::view64);
    const std::wstring tree = root / L"tree";
    const std::wstring lock = L"O:BAD:P(A;;KR;;;SY)";
    root.set(L"tree", L"top", 1, raw::sz(L"a"));
    root.set(L"tree\\locked", L"inner", 1, raw::sz(L"b"));
    REQUIRE(raw::setSddl(tree + L"\\locked", lock, scratch::view64) >= 0);

    // Counts each take-over of the locked subkey and checks that the security found there is the
    // lock set above.
    unsigned keptSecurities = 0;
    KeyTakeOvers takeOvers;
    takeOvers.keeper = [&](const std::wstring&, const SecurityBytes& found) {
        CHECK(ownerText(found) + accessListText(found) == lock);
        ++keptSecurities;
        return true;
    };

    // Read alone, the locked subkey is given back at once.
    {
        NativeRegistryEx key(&takeOvers);
        REQUIRE(key.open(nullptr, tree, 0x3011F, openLinkItself).ok());
        UndoKeyNode node;
        // Read without a holder, the snapshot still gets the locked subkey's value and its lock,
        // and the subkey's own security is back in place once the call returns.
        REQUIRE(readKeySnapshot(key, L"tree", nullptr, node));
        REQUIRE(node.children.size() == 1);
        const SecurityBytes& kept = node.children[0].securityDescriptor;
        CHECK(ownerText(kept) + accessListText(kept) == lock);
        CHECK(node.children[0].values.size() == 1);
        CHECK(raw::sddlOf(tree + L"\\locked", scratch::view64) == lock);
    }
    CHECK(keptSecurities == 1);

    // Read for a deletion, it stays taken over while the key is held, and the
    // deletion meets it open: no second take-over.
    UndoKeyNode node;
    {
        NativeRegistryEx key(&takeOvers);
        REQUIRE(key.open(nullptr, tree, 0x3011F, openLinkItself).ok());
        // Passing key as the holder keeps the subkey taken over while key is open, so its security
        // differs from the lock and deleteTree succeeds with no further take-over, as the count of
        // 2 below confirms.
        REQUIRE(readKeySnapshot(key, L"tree", nullptr, node, &key));
        CHECK(raw::sddlOf(tree + L"\\locked", scratch::view64) != lock);
        CHECK(key.deleteTree().ok());
    }
    CHECK(keptSecurities == 2);
    CHECK_FALSE(root.has(L"tree"));

    std::wstring failedAt;
    // Writing the snapshot back must restore the lock on the subkey along with its values.
    REQUIRE(writeKeySnapshot(tree, scratch::view64, node, failedAt));
    CHECK(raw::sddlOf(tree + L"\\locked", scratch::view64) == lock);
    uint32_t type = 0;
    raw::Bytes data;
    CHECK(root.read(L"tree", L"top", type, data) == 0);
    // A third read by a fresh key with no take-overs attached must equal the snapshot taken before
    // the deletion.
    const UndoKeyNode back = [&] {
        NativeRegistryEx key;
        REQUIRE(key.open(nullptr, tree, 0x3011F, openLinkItself).ok());
        UndoKeyNode read;
        REQUIRE(readKeySnapshot(key, L"tree", nullptr, read));
        return read;
    }();
    CHECK(back == node);
    REQUIRE(raw::deleteTree(tree, scratch::view64) >= 0);
}

TEST_CASE("a volatile key is read as volatile and written back volatile")
{
    scratch::Key root(scratch::view64);
    const std::wstring tree = root / L"tree";
    REQUIRE(raw::createVolatile(tree, scratch::view64) >= 0);
    REQUIRE(raw::createVolatile(tree + L"\\inner", scratch::view64) >= 0);
    root.set(L"tree\\inner", L"v", 1, raw::sz(L"x"));
    root.set(L"kept", L"v", 1, raw::sz(L"y"));

    // Wine does not answer the key-flags query; the test build's seam answers
    // it from what Wine keeps (a volatile key takes no persistent subkey).
    SetEnvironmentVariableW(L"DREVANIX_SEAM_KEY_FLAGS_BY_PROBE", L"1");
    const UndoKeyNode node = snapshotOf(tree, scratch::view64);
    const UndoKeyNode persistent = snapshotOf(root / L"kept", scratch::view64);
    // Clearing the variable right after the two reads keeps the probe's answer to just these
    // snapshots.
    SetEnvironmentVariableW(L"DREVANIX_SEAM_KEY_FLAGS_BY_PROBE", nullptr);
    CHECK(node.isVolatile);
    REQUIRE(node.children.size() == 1);  // the probe left nothing behind
    CHECK(node.children[0].isVolatile);
    CHECK(node.children[0].children.empty());
    CHECK_FALSE(persistent.isVolatile);
    CHECK(persistent.children.empty());

    REQUIRE(raw::deleteTree(tree, scratch::view64) >= 0);
    std::wstring failedAt;
    REQUIRE(writeKeySnapshot(tree, scratch::view64, node, failedAt));
    UndoKeyNode copy = node;
    copy.name = L"copy";
    // The copy is marked persistent at both levels and written under another name, so the flags
    // written follow the node, not the key it was read from.
    copy.isVolatile = false;
    copy.children[0].isVolatile = false;
    REQUIRE(writeKeySnapshot(root / L"copy", scratch::view64, copy, failedAt));
    struct Case {
        std::wstring path;
        bool isVolatile;
    } cases[] = {{tree, true}, {tree + L"\\inner", true}, {root / L"copy", false}, {root / L"copy\\inner", false}};
    for (const Case& c : cases) {
        // Starting from the opposite of the expected answer makes a call that leaves the flag
        // untouched fail the check.
        bool isVolatile = !c.isVolatile;
        REQUIRE(raw::volatility(c.path, scratch::view64, isVolatile) >= 0);
        CHECK(isVolatile == c.isVolatile);
    }
    uint32_t type = 0;
    raw::Bytes data;
    // The value inside the volatile inner key comes back with its data.
    CHECK(root.read(L"tree\\inner", L"v", type, data) == 0);
    CHECK(data == raw::sz(L"x"));
}

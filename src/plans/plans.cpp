// IDs and plan references.
#include "plans/plans.hpp"

#include "text.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace zarv::plans {

namespace {

// Only lower-case ASCII letters and digits; upper case and non-ASCII bytes fail.
bool id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The node listing of a refusal: the referable node IDs, or a note that there
// are none yet.
std::string node_listing(const detail::IdMap& ids) {
    // Lists node IDs in ref_ids order, joined by ", ".
    if (ids.empty()) return "none yet (" + std::string(PLANS_DIRNAME) + " has no nodes)";
    std::string out;
    for (const auto& [node, plans] : ids) {
        if (!out.empty()) out += ", ";
        out += node;
    }
    return out;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

}  // namespace

// Traces: "v0-6" ends inside a group and passes. "-a" fails at once, "a--b" fails at the second
// hyphen, and "a-" ends with group_open false and fails. The length test uses text::length, in
// characters, before any byte is looked at.
bool valid_id(std::string_view name) {
    if (text::length(name) > ID_MAX) return false;
    // Groups of [a-z0-9]+ joined by single hyphens, over the whole text.
    if (name.empty()) return false;
    bool group_open = false;  // inside a group of letters and digits
    for (char c : name) {
        if (id_char(c)) {
            group_open = true;
        } else if (c == '-' && group_open) {
            group_open = false;
        } else {
            return false;
        }
    }
    return group_open;
}

// Only the shape is checked here: "v1-2/login-form" gives {"v1-2", "login-form"}, while "a/b/c"
// and "a/" throw. Whether the IDs exist is left to check_refs.
std::pair<std::string, std::optional<std::string>> split_ref(std::string_view ref) {
    std::vector<std::string> parts = text::split(ref, "/");
    bool bad = parts.size() > 2;
    for (const auto& part : parts) bad = bad || part.empty();
    if (bad) {
        throw PlanError("'" + std::string(ref) + "' is not a plan reference: " +
                        std::string(REF_HELP) + ".");
    }
    if (parts.size() == 1) return {parts[0], std::nullopt};
    return {parts[0], parts[1]};
}

// Repeats are removed before the MAX_REFS test, so twelve references naming ten distinct targets
// pass. No references return at once without running git.
std::vector<std::string> check_refs(const std::filesystem::path& root,
                                    const std::vector<std::string>& refs) {
    std::vector<std::string> distinct;
    std::set<std::string> seen;
    for (const auto& ref : refs) {
        if (seen.insert(ref).second) distinct.push_back(ref);
    }
    if (distinct.size() > MAX_REFS) {
        throw PlanError("A card takes at most " + std::to_string(MAX_REFS) +
                        " plan references; got " + std::to_string(distinct.size()) + ".");
    }
    if (distinct.empty()) return distinct;

    // Plain collect(), without the dependency checks: references are checked against the files
    // only, whatever their depends_on errors.
    const detail::IdMap ids = detail::ref_ids(detail::collect(root).nodes);
    const std::string listing = node_listing(ids);
    for (const auto& ref : distinct) {
        std::pair<std::string, std::optional<std::string>> split;
        try {
            split = split_ref(ref);
        } catch (const PlanError& e) {
            // Adds the node listing to split_ref's message, so every refusal names the valid
            // nodes.
            throw PlanError(std::string(e.what()) + " Nodes: " + listing + ".");
        }
        // Plain references, not a structured binding: clang before 16 lets
        // no lambda capture one.
        const std::string& node = split.first;
        const std::optional<std::string>& plan = split.second;
        auto found = std::find_if(ids.begin(), ids.end(),
                                  [&](const auto& entry) { return entry.first == node; });
        if (found == ids.end()) {
            throw PlanError("'" + node + "' is not a node in " + std::string(PLANS_DIRNAME) +
                            ". Nodes: " + listing + ".");
        }
        // A bare node reference needs only the node. A node/plan reference also needs the plan
        // among the node's referable plans, and otherwise lists them.
        if (plan) {
            const auto& plans = found->second;
            if (std::find(plans.begin(), plans.end(), *plan) == plans.end()) {
                throw PlanError("'" + *plan + "' is not a plan of " + node + ". Its plans: " +
                                (plans.empty() ? std::string("none yet") : joined(plans, ", ")) +
                                ".");
            }
        }
    }
    return distinct;
}

namespace detail {

IdMap ref_ids(const std::vector<Node>& nodes) {
    IdMap out;
    for (const auto& node : nodes) {
        if (!node.any_listed || !valid_id(node.id)) continue;
        std::vector<std::string> plans;
        for (const auto& plan : node.plans) {
            if (!plan.ignored && valid_id(plan.id)) plans.push_back(plan.id);
        }
        out.emplace_back(node.id, std::move(plans));
    }
    return out;
}

}  // namespace detail

}  // namespace zarv::plans

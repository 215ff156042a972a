// The plan tree: dependency checks between nodes, cycles, each node's derived
// state, and the reply under the size cap.
#include "plans/plans.hpp"

#include "review/review.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace zarv::plans {

namespace detail {

// With kind "a node", an unknown target reads "depends_on names 'x', which is not a node."
void check(std::vector<Node>& nodes) { check_edges(nodes, "a node"); }

// Unknown targets get their error and are left out of the edge map, so cycles() only sees known
// IDs. Afterwards each member of a cycle gets one error. A lone node naming itself gets "names
// itself". A node in a larger cycle gets the others listed, even when it also names itself.
void check_edges(std::vector<Node>& items, std::string_view kind) {
    // Every item counts as a target, also one with an invalid ID or without
    // its NODE.md: it exists, and its own errors already say what is wrong.
    std::unordered_set<std::string> known;
    for (const auto& item : items) known.insert(item.id);

    IdMap edges;
    edges.reserve(items.size());
    for (auto& item : items) {
        std::vector<std::string> targets;
        for (const auto& entry : item.depends_on) {
            if (known.count(entry)) {
                targets.push_back(entry);
            } else {
                item.errors.push_back("depends_on names '" + entry + "', which is not " +
                                      std::string(kind) + ".");
            }
        }
        edges.emplace_back(item.id, std::move(targets));
    }

    std::unordered_map<std::string, std::vector<std::string>> cyclic;
    for (auto& [id, others] : cycles(edges)) cyclic.emplace(id, std::move(others));
    for (auto& item : items) {
        auto found = cyclic.find(item.id);
        if (found == cyclic.end()) continue;
        const auto& others = found->second;
        // cycles() maps a lone self-referencing member to itself, which is the only way others can
        // hold the item's own ID.
        if (others.size() == 1 && others[0] == item.id) {
            item.errors.push_back("depends_on names itself.");
            continue;
        }
        std::string message = "depends_on forms a cycle with: ";
        for (std::size_t i = 0; i < others.size(); ++i) {
            if (i) message += ", ";
            message += others[i];
        }
        item.errors.push_back(message + ".");
    }
}

// Trace with a→b and b→a. Vertex a gets index 0 and b gets index 1. Since a is still on the stack,
// b's low becomes 0. When b finishes, low differs from index, so b stays on the stack and passes
// low 0 to a. Then a finishes with low equal to index and pops {b, a}, giving a:[b] and b:[a].
IdMap cycles(const IdMap& edges) {
    // Tarjan's strongly connected components with an explicit work stack, so
    // that a long dependency chain cannot exhaust the call stack.  Vertices
    // are numbered by their position in the edge map.
    const std::size_t n = edges.size();
    std::unordered_map<std::string, std::size_t> number;
    // emplace keeps the first position of a repeated ID.
    for (std::size_t v = 0; v < n; ++v) number.emplace(edges[v].first, v);
    std::vector<std::vector<std::size_t>> targets(n);
    std::vector<bool> self_loop(n, false);
    for (std::size_t v = 0; v < n; ++v) {
        for (const auto& t : edges[v].second) {
            auto found = number.find(t);
            if (found == number.end()) continue;  // not a vertex: no edge
            targets[v].push_back(found->second);
            if (found->second == v) self_loop[v] = true;
        }
    }

    // NONE marks a vertex not yet discovered in both index and low.
    constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::vector<std::size_t> index(n, NONE), low(n, NONE);
    std::vector<bool> on_stack(n, false);
    std::vector<std::size_t> component_stack;
    std::size_t counter = 0;
    IdMap result;

    struct Frame {
        std::size_t vertex;
        std::size_t next;  // position of the next target to visit
    };
    std::vector<Frame> work;
    auto discover = [&](std::size_t v) {
        index[v] = low[v] = counter++;
        component_stack.push_back(v);
        on_stack[v] = true;
        work.push_back({v, 0});
    };

    for (std::size_t start = 0; start < n; ++start) {
        if (index[start] != NONE) continue;
        discover(start);
        while (!work.empty()) {
            Frame& frame = work.back();
            const std::size_t v = frame.vertex;
            if (frame.next < targets[v].size()) {
                const std::size_t child = targets[v][frame.next++];
                if (index[child] == NONE) {
                    // discover() pushes onto work, which may reallocate. The continue makes the
                    // next round take the frame afresh from work.back().
                    discover(child);  // invalidates `frame`
                } else if (on_stack[child]) {
                    // A target still on the component stack belongs to the current search path's
                    // component, so its index can lower v's low. A finished component's vertices
                    // are off the stack and ignored.
                    low[v] = std::min(low[v], index[child]);
                }
                continue;
            }
            // All targets are visited, so v's low is final and is passed up to the vertex that
            // discovered it.
            work.pop_back();
            if (!work.empty()) {
                const std::size_t parent = work.back().vertex;
                low[parent] = std::min(low[parent], low[v]);
            }
            if (low[v] != index[v]) continue;
            std::vector<std::size_t> members;
            for (;;) {
                const std::size_t w = component_stack.back();
                component_stack.pop_back();
                on_stack[w] = false;
                members.push_back(w);
                if (w == v) break;
            }
            // A single vertex without a self edge is not a cycle and is left out of the result.
            if (members.size() == 1 && !self_loop[v]) continue;
            for (std::size_t m : members) {
                std::vector<std::string> others;
                for (std::size_t o : members) {
                    if (o != m) others.push_back(edges[o].first);
                }
                std::sort(others.begin(), others.end());
                // Only a self-loop member reaches here with no others; it is mapped to itself.
                if (others.empty()) others.push_back(edges[m].first);
                result.emplace_back(edges[m].first, std::move(others));
            }
        }
    }
    return result;
}

// A plan counts as done only when its status is "done" and it has no errors. A closed node is
// checked in order for no plans, unfinished plans, then its own errors. Example: a closed node
// with 3 plans, 2 of them done, is "inconsistent" with done 2 and total 3. An open node's own
// errors do not change its state.
Derived derived(const Node& node) {
    const std::size_t total = node.plans.size();
    const std::size_t done = static_cast<std::size_t>(
        std::count_if(node.plans.begin(), node.plans.end(), [](const Plan& plan) {
            return plan.status == "done" && plan.errors.empty();
        }));
    if (node.status == "closed") {
        if (total == 0) return {"inconsistent", "Closed, but it has no plans.", done, total};
        if (done < total) return {"inconsistent", "Closed, but not every plan is done.", done, total};
        if (!node.errors.empty()) {
            return {"inconsistent", "Closed, but its files have errors.", done, total};
        }
        return {"closed", std::nullopt, done, total};
    }
    if (total == 0) return {"not_planned", std::nullopt, done, total};
    if (done < total) return {"in_progress", std::nullopt, done, total};
    return {"awaiting_closure", std::nullopt, done, total};
}

Collected tree(const std::filesystem::path& root) {
    Collected collected = collect(root);
    check(collected.nodes);
    return collected;
}

namespace {

json_text::Json optional_text(const std::optional<std::string>& value) {
    return value ? json_text::Json(*value) : json_text::Json(nullptr);
}

json_text::Json text_list(const std::vector<std::string>& items) {
    json_text::Json out = json_text::Json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

}  // namespace

json_text::Json reply(const Collected& collected) {
    using json_text::Json;
    Json nodes = Json::array();
    for (const auto& node : collected.nodes) {
        const Derived state = derived(node);
        Json plans = Json::array();
        for (const auto& plan : node.plans) {
            std::optional<std::string> error;
            // A plan's errors are joined by single spaces into one text, or null when there are
            // none, while a node's errors stay a list.
            for (const auto& e : plan.errors) error = error ? *error + " " + e : e;
            Json row = Json::object();
            row["id"] = plan.id;
            row["title"] = optional_text(plan.title);
            row["status"] = plan.status;
            row["path"] = plan.path;
            row["error"] = optional_text(error);
            plans.push_back(std::move(row));
        }
        Json row = Json::object();
        row["id"] = node.id;
        row["title"] = optional_text(node.title);
        row["status"] = node.status;
        row["derived"] = state.state;
        row["reason"] = optional_text(state.reason);
        row["done"] = state.done;
        row["total"] = state.total;
        row["depends_on"] = text_list(node.depends_on);
        // Null when the folder has no NODE.md.
        row["path"] = optional_text(node.node_file);
        row["plans"] = std::move(plans);
        row["errors"] = text_list(node.errors);
        nodes.push_back(std::move(row));
    }
    Json errors = Json::array();
    for (const auto& e : collected.errors) {
        Json row = Json::object();
        row["path"] = e.path;
        row["reason"] = e.reason;
        errors.push_back(std::move(row));
    }
    Json out = Json::object();
    out["nodes"] = std::move(nodes);
    out["errors"] = std::move(errors);
    return out;
}

// When the measured size is over the cap, the whole value is replaced: the reply then carries only
// the size, no nodes or errors.
json_text::Json capped(json_text::Json value, std::size_t cap) {
    const std::size_t size = review::detail::json_size(value);
    if (size <= cap) return value;
    json_text::Json out = json_text::Json::object();
    out["too_large"] = true;
    out["size"] = size;
    return out;
}

}  // namespace detail

// Collects, runs the dependency checks, builds the reply and caps it at review::REPLY_CAP, in that
// order.
json_text::Json read_tree(const std::filesystem::path& root) {
    return detail::capped(detail::reply(detail::tree(root)), review::REPLY_CAP);
}

}  // namespace zarv::plans

// The configuration actions as one table. Each entry says who may run the action, what it
// reads from its form or a JSON body, the lines it writes, how its answer is checked against
// the files, what it restarts and how it is put back. The form handlers, revert and restore
// take their rules from here instead of keeping their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/config.hpp"
#include "backend/journal.hpp"
#include "backend/regex.hpp"
#include "backend/server_error.hpp"
#include "http/message.hpp"
#include "multipart/form_records.hpp"

namespace webserver::backend {

enum class Access { Login, Privileged };

// What an action's input is: the record its form is read into.
using ActionInput = std::variant<multipart::MultipartRequestVLAN, multipart::MultipartRequestPort,
                                 multipart::MultipartRequestLeaveTime, multipart::MultipartRequestIpAddr>;

// A field of an action's JSON body and the form field it stands for, so that a JSON request
// is read by the same checks as the form. A number is the field's decimal text; a boolean is
// one of two texts of the form.
struct JsonField {
    enum class Type { Integer, Boolean, String };
    std::string_view name;
    Type type;
    bool required;
    std::string_view form_field;
    std::string_view if_true = {};
    std::string_view if_false = {};
};

// How an action is put back: the lines it rewrote (while they still read as it wrote them),
// or the register's earlier speed code.
enum class Undo { Lines, Register };

// One rewrite of an action: the first match of `pattern` in `file` becomes `replacement`.
struct LineEdit {
    std::string file;
    std::string pattern;
    std::string replacement;
};

// A setting an action makes, as its answer checks it in the file read back afterwards.
struct Setting {
    std::string name;  // "MVRP flag of port 3"; what a listed answer calls it
    std::string file;
    std::function<bool(std::string_view text)> holds;
    // Why it does not hold, for a text that could be read.
    std::function<std::string(std::string_view text)> why_not;
};

// What an action will do, made from its input before anything is touched.
struct Plan {
    std::vector<LineEdit> edits;
    std::vector<Setting> settings;
    std::string done;      // the success page's text
    std::string not_done;  // the start of a single setting's failure text
};

struct Action {
    std::string_view name;   // as the history records it
    std::string_view title;  // as the pages call it: "VLAN", "Milan mode"
    Access access;
    std::string_view record;  // the form record its route reads
    std::span<const JsonField> json;
    std::string_view back;     // the page its answers lead back to
    std::string_view failure;  // its handler's page for a ServerError
    Undo undo;
    // The whole lines (as the history keeps a change) this action writes: a revert that puts
    // back only such lines needs no more access than the action.
    std::span<const std::string_view> lines;
    // How its rewrites run, as each action has always done: whether the root file system is
    // made writable first, what reads the files, whether that restarts after a rewrite that
    // failed, whether a failed rewrite is a page (else the ServerError), and whether the
    // answer lists every setting (else names the one).
    bool remount;
    std::string_view reload;
    bool reload_after_failed_write;
    bool failed_write_is_page;
    bool listed_answer;
    // The plan from the input (its checks fail before anything is touched); unset for an
    // action that writes no lines.
    Result<Plan> (*plan)(const ActionInput& input, const ConfigTarget& target);
    // Runs an action that writes no lines.
    Result<http::Response> (*run)(const ActionInput& input, const ConfigTarget& target);
};

std::span<const Action> actions();
// The entry of `name` ("vlan", "ports", "milan", "address", "sfp"); null for another name.
const Action* find_action(std::string_view name);

// Runs the action on `target`: its plan, rewrites, reload and read-back. Adds the lines it
// changed to `changes` (also those made before a failure). With `record`, a plan of several
// rewrites is written as one change through its journal, which also records it in the history
// (`record->recorded`); without, each rewrite is made on its own.
Result<http::Response> run_action(const Action& action, const ActionInput& input, const ConfigTarget& target,
                                  std::vector<LineChange>* changes = nullptr, ChangeRecord* record = nullptr);

// The access putting an entry back needs: its action's, and for a revert, a rollback or an
// entry of no other action in the table, the privileged account unless every line it changed is one that a
// login-level action writes.
Access revert_access(const HistoryEntry& entry);

// What reads `file` and must restart after it changed, as an action's reload command.
std::string_view reload_of(std::string_view file, const ConfigTarget& target);

}  // namespace webserver::backend

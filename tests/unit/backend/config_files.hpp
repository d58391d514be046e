// The three configuration files in a temporary directory, the change history and journal beside
// them, and a command runner that only records: the device the actions' tests, and the tests of
// what reads their files back, act on.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/config.hpp"
#include "backend/history.hpp"
#include "backend/journal.hpp"
#include "file_bytes.hpp"

namespace webserver::backend::testing {

class ConfigFiles {
public:
    ConfigFiles(std::string_view vbrm, std::string_view pqtm8, std::string_view netplan) {
        std::string t = (std::filesystem::temp_directory_path() / "config_files.XXXXXX").string();
        dir_ = ::mkdtemp(t.data());
        put(dir_ / "vbrm.conf", vbrm);
        put(dir_ / "pqtm8.conf", pqtm8);
        put(dir_ / "01-eth1.yaml", netplan);
        history_.emplace((dir_ / "history").string());
        journal_.emplace((dir_ / "journal").string());
    }
    virtual ~ConfigFiles() { std::filesystem::remove_all(dir_); }
    ConfigFiles(const ConfigFiles&) = delete;
    ConfigFiles& operator=(const ConfigFiles&) = delete;

    std::filesystem::path path(const char* name) const { return dir_ / name; }
    std::string file(const char* name) const { return slurp(dir_ / name); }

    ConfigTarget target() {
        return {path("vbrm.conf").string(), path("pqtm8.conf").string(), path("01-eth1.yaml").string(),
                [this](std::string_view line) -> Result<> {
                    commands.emplace_back(line);
                    return ran(line);
                }};
    }

    const History& history() const { return *history_; }
    const Journal& journal() const { return *journal_; }
    // A change of several files by `user`, written down in the journal and the history here.
    ChangeRecord record(std::string user = "dev") const { return {*journal_, *history_, std::move(user)}; }

    std::vector<std::string> commands;

protected:
    // What a recorded command returns; a test may look at the files as each command runs.
    virtual Result<> ran(std::string_view) { return {}; }

private:
    std::filesystem::path dir_;
    std::optional<History> history_;
    std::optional<Journal> journal_;
};

}  // namespace webserver::backend::testing

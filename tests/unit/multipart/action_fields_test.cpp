// The action table names its records' form fields: a JSON body is read by the form's own
// checks, so every JSON field must stand for a field the record's reader knows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "backend/actions.hpp"
#include "multipart/records.hpp"

namespace webserver::multipart {
namespace {

template <class Record>
std::vector<std::string_view> form_fields() {
    std::vector<std::string_view> names;
    for (const auto& f : FromMultipart<Record>::fields) names.push_back(f.name);
    return names;
}

std::vector<std::string_view> form_fields_of(std::string_view record) {
    if (record == "MultipartRequestVLAN") return form_fields<MultipartRequestVLAN>();
    if (record == "MultipartRequestPort") return form_fields<MultipartRequestPort>();
    if (record == "MultipartRequestLeaveTime") return form_fields<MultipartRequestLeaveTime>();
    if (record == "MultipartRequestIpAddr") return form_fields<MultipartRequestIpAddr>();
    return {};
}

TEST(ActionTable, JsonFieldsStandForFieldsOfTheForm) {
    std::vector<std::string_view> names;
    for (const backend::Action& action : backend::actions()) {
        SCOPED_TRACE(action.name);
        names.push_back(action.name);
        const std::vector<std::string_view> form = form_fields_of(action.record);
        ASSERT_FALSE(form.empty()) << action.record;
        EXPECT_FALSE(action.json.empty());
        for (const backend::JsonField& field : action.json) {
            EXPECT_NE(std::find(form.begin(), form.end(), field.form_field), form.end()) << field.name;
            const bool boolean = field.type == backend::JsonField::Type::Boolean;
            EXPECT_EQ(boolean, !field.if_true.empty() && !field.if_false.empty()) << field.name;
        }
        // An action runs either as rewrites or on its own, never neither.
        EXPECT_NE(action.plan == nullptr, action.run == nullptr);
        EXPECT_EQ(backend::find_action(action.name), &action);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a name twice";
    EXPECT_EQ(backend::find_action("revert"), nullptr);
}

// The form reader takes exactly the ids of the one range, and 0.
TEST(ActionTable, TheVlanFormTakesTheOneRange) {
    for (const std::int32_t id : {0, 1, 2, kVlanMin, kVlanMin + 1, kVlanMax, kVlanMax + 1}) {
        SCOPED_TRACE(id);
        const bool form_takes = parse_vlan(std::to_string(id)).ok();
        EXPECT_EQ(form_takes, id == 0 || vlan_in_range(id));
    }
}

}  // namespace
}  // namespace webserver::multipart

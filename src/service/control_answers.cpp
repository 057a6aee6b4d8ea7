/*
 * Turns parsed control-API answers into the values the agent needs, and fails with a fixed message
 * when the expected key is missing or has the wrong JSON type.
 */
#include "service/control_answers.h"

namespace tesvan::service {

Result<std::string> installation_id_from_answer(const nlohmann::json& answer) {
    // "/installation/id" wins whenever it leads to a value; only then is the top-level "id" used.
    const nlohmann::json* id = nullptr;
    // A non-object answer gives end(), so find is never called on an array or a scalar. If
    // "installation" is an object whose "id" is a number, id still points there and the call
    // fails; it does not fall back to the top-level "id".
    if (auto inst = answer.is_object() ? answer.find("installation") : answer.end();
        inst != answer.end() && inst->is_object() && inst->contains("id")) {
        id = &inst->at("id");
    } else if (answer.is_object() && answer.contains("id")) {
        id = &answer.at("id");
    }
    if (id == nullptr || !id->is_string()) return fail("API did not return an installation ID");
    return id->get<std::string>();
}

Result<bool> hosting_enabled_from_answer(const nlohmann::json& answer) {
    if (!answer.is_object()) return fail("API did not return the host availability state");
    auto it = answer.find("hostingEnabled");
    if (it == answer.end() || !it->is_boolean()) return fail("API did not return the host availability state");
    return it->get<bool>();
}

}  // namespace tesvan::service

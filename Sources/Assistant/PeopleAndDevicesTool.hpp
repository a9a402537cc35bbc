#pragma once
// The tool "people_and_devices": what the People and Devices settings pages do: add a person, rename them or change
// what they like to read, rename a remembered e-reader and say whose it is. Removing a person and forgetting a
// device belong to destructive_action.
#include "Assistant/AssistantServices.hpp"
#include "Assistant/Tool.hpp"

#include <cstddef>
#include <string_view>

namespace tomery::assistant {

Tool peopleAndDevicesTool(const AssistantServices& services);
// add_person 0, update_person 1, rename_device 2, set_device_owner 3, anything else 4 (exact match).
std::size_t peopleAndDevicesActionIndex(std::string_view action);

}  // namespace tomery::assistant

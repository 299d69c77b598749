#include "CommandSupport.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

std::optional<std::string> readInput(const std::string& path) {
    if (path == "-") {
        std::ostringstream contents;
        contents << std::cin.rdbuf();
        return contents.str();
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail("cannot read " + path + ": " + std::strerror(errno));
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeOutput(const std::string& path, const std::string& data) {
    if (path == "-") {
        std::cout.write(data.data(), static_cast<std::streamsize>(data.size()));
        std::cout.flush();
        return static_cast<bool>(std::cout);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) {
        fail("cannot write " + path + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

void describeExitStatuses(CLI::App& app) {
    const auto all = [](CLI::App*) { return true; };
    for (CLI::App* command : app.get_subcommands(all)) {
        if (!command->get_subcommands(all).empty()) {
            describeExitStatuses(*command);
        } else if (command->get_footer().empty()) {
            command->footer(
                "Exit status: 0 on success, 1 when the operation fails (the reason is on standard "
                "error), 2 on bad usage.");
        }
    }
}

int fail(const std::string& message) {
    std::cerr << "adminkit: " << message << '\n';
    return kExitFailure;
}

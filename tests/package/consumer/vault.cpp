// Reads the vault property consumer/greeting, which the caller has stored, through the installed
// vault client, and prints it; exits with 0 only when it could be read.

#include <adminkit/CofrexManager.h>
#include <adminkit/JsonManager.h>

#include <cstdlib>
#include <iostream>
#include <string>

int main() {
    JsonManager json;
    CofrexManager vault(&json);
    char* value = nullptr;
    int length = 0;
    vault.retrieveCofrex("consumer", "greeting", &value, &length);
    if (value == nullptr) {
        std::cerr << "the property consumer/greeting could not be read\n";
        return 1;
    }
    std::cout << std::string(value, static_cast<std::size_t>(length)) << '\n';
    std::free(value);
    return 0;
}

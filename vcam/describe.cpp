// Prints what vcam-run needs of a scenario: its umockdev device description, or with
// --nodes the node paths separated by spaces. Exits 1 with the parse error otherwise.
#include "scenario.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char **argv) {
    const bool nodes = argc == 3 && std::strcmp(argv[2], "--nodes") == 0;
    if (argc != 2 && !nodes) {
        std::cerr << "usage: vcam-describe SCENARIO-FILE [--nodes]\n";
        return 2;
    }
    const std::string path = argv[1];
    std::ifstream in(path);
    if (!in) {
        std::cerr << "vcam-describe: cannot read " << path << "\n";
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    const auto slash = path.rfind('/');
    vcam::Scenario scenario;
    std::string error;
    if (!vcam::parseScenario(text.str(), slash == std::string::npos ? "." : path.substr(0, slash),
                             scenario, error)) {
        std::cerr << path << ": " << error << "\n";
        return 1;
    }
    if (nodes) {
        std::string out;
        for (const auto &n : scenario.nodes)
            out += (out.empty() ? "" : " ") + n.path();
        std::cout << out << "\n";
    } else {
        std::cout << vcam::umockdevDescription(scenario);
    }
    return 0;
}

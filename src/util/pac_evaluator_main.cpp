// pac-evaluator: runs a proxy auto-configuration script for the installer beside it, which starts
// it with a socket as standard input and output (util/pac_script.hpp).
#include <iostream>

#include "util/pac_evaluator.hpp"

int main()
{
    std::ios::sync_with_stdio(false);
    return util::serve_pac_questions(std::cin, std::cout);
}

#include "main.hpp"

int main() { return qhr::program_entry(); }

// A program that does nothing, linked as the served game is: what it asks
// for at run time (its dynamic loader) is what the game's empty root needs.
int main() {
    return 0;
}

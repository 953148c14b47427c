// The service program: its application object does all the work in InitInstance.
int main() { return 0; }

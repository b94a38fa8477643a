/* A host program's own functions that happen to share the library's exported
 * names, with other meanings: the textbook's strindex (where t starts in s)
 * and a parse_strings that counts the words of a text. */
#include <ctype.h>

int strindex(char s[], char t[]) {
    for (int i = 0; s[i] != '\0'; i++) {
        int j = i, k = 0;
        while (t[k] != '\0' && s[j] == t[k]) j++, k++;
        if (k > 0 && t[k] == '\0') return i;
    }
    return -1;
}

int parse_strings(const char *text) {
    int words = 0;
    for (int in = 0; *text != '\0'; text++) {
        if (isspace((unsigned char)*text)) {
            in = 0;
        } else if (!in) {
            in = 1;
            words++;
        }
    }
    return words;
}

int host_names_are_the_hosts(void) {
    return strindex("could you see", "you") == 6 && parse_strings("three short words") == 3;
}

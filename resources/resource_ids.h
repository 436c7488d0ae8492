// Resource ids of Keyferry.dll: the resource script and the code that
// opens its dialogs and reads their controls both take them from here.
#ifndef KEYFERRY_RESOURCES_RESOURCE_IDS_H
#define KEYFERRY_RESOURCES_RESOURCE_IDS_H

#define IDI_KEYFERRY 201
#define IDD_SETTINGS 203
#define IDD_VIEW_KEYS 211
#define IDD_ABOUT 3005

#define IDC_BALLOON_INFO 3003
#define IDC_BALLOON_REQ 3007
#define IDC_SOCK_PATH 3008
#define IDC_CYGWIN_ENABLE 3009
#define IDC_BROWSE 3010
#define IDC_PIPE_ENABLE 3011
#define IDC_PIPE_NAME 3012
#define IDC_KEY_LIST 100
#define IDC_ADD_KEY 101
#define IDC_REMOVE_KEY 102

#endif

export interface ChatChannel {
  id: string;
  name: string;
  topic: string;
  memberCount: number;
}

export interface ChatMessage {
  id: string;
  from: string;
  fromName?: string;
  content: string;
  timestamp: string;
}

export interface ChatContact {
  did: string;
  name: string;
  lastMessage: string;
  lastMessageTime: string;
  unreadCount: number;
}

export interface UserSearchResult {
  did: string;
  name: string;
}

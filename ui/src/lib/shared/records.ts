// Records the program hands the page (token answers, monitors) and the page keeps (saved output
// sizes), shared by the features that read them.
export interface TokenPayload {
  id?: string;
  layoutId?: string;
  permissions?: string[];
}

export interface QeTokenUser {
  type?: string;
  properties?: TokenPayload;
}

export interface TokenResponse {
  token: string;
  payload: QeTokenUser;
  socket_url: string | null;
}

export interface MonitorInfo {
  name: string;
  position: [number, number];
  size: [number, number];
}

export interface CustomResolution {
  width: number;
  height: number;
}
